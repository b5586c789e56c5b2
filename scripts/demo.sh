#!/usr/bin/env bash
# Hear the demo: installs what is missing for the plug-in, the platform and
# spu-host alone (as root), builds them without the tests (preset demo,
# build/demo), and plays the demo on the audio device when one opens, else
# renders it into demo.wav here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh demo
cmake --preset demo >/dev/null
cmake --build --preset demo -j "$(nproc)" >/dev/null
rm -f demo.wav
build/demo/bin/spu-host demo
if [ -f demo.wav ]; then
  echo "No audio device opened: the demo is in $(pwd)/demo.wav (play it with any player, e.g. aplay demo.wav)."
else
  echo "The demo played on the audio device."
fi

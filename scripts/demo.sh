#!/usr/bin/env bash
# Hear the demo: installs what is missing (as root), builds the plug-in and
# spu-host, and plays the demo on the audio device when one opens, else
# renders it into demo.wav here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target spu-host spu_dsound >/dev/null
rm -f demo.wav
build/default/bin/spu-host demo
if [ -f demo.wav ]; then
  echo "No audio device opened: the demo is in $(pwd)/demo.wav (play it with any player, e.g. aplay demo.wav)."
else
  echo "The demo played on the audio device."
fi

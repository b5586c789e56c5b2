#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal
# build, the address+undefined sanitizer build and the thread sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh wine
jobs=$(nproc)
for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

#!/usr/bin/env bash
# The mixer's benchmark: installs what is missing (as root, with apt-get),
# builds it in Release and prints every figure of the mixer's goals beside
# its goal: quality against OpenAL Soft's bsinc24, the cost of the mix and of
# a whole spu-host render against it, calls on the host's thread, key-offs;
# then real time on a private sound server (key-on to output, dropouts under
# load).
# Build directory: SPU_BENCH_BUILD (default build/bench).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${SPU_BENCH_BUILD:-build/bench}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSPU_WINE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target bench_mixer bench_realtime >/dev/null
"$build/bin/bench_mixer" "$build/bin/libspu_dsound.so" "$build/bin/spu-host"
cmake --build "$build" --target bench_record >/dev/null && "$build/bin/bench_record" "$build/bin/libspu_dsound.so" "$build/bin/libspu_record.so"
echo "5. Real time on a sound server (bench/realtime.sh)"
bash bench/realtime.sh "$build"

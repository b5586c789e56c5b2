#!/usr/bin/env bash
# Installs what is missing, checks the sources' layout, runs the fuzz
# targets for a minute (SPU_FUZZ_SECONDS) each, checks the plain, installed,
# packaged and aarch64 builds, then builds and runs every test: the normal
# build, the address+undefined sanitizer build and the thread sanitizer
# build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh wine
jobs=$(nproc)

# The sources as .clang-format lays them out (scripts/check-format.sh --fix
# rewrites them so).
echo "=== format ==="
bash scripts/check-format.sh

# The fuzz targets, side by side for a bounded time each, from the generated
# seeds and the corpus earlier runs left; a crash, a failed check or a hang
# fails the script and leaves the input in build/fuzz/artifacts.
echo "=== fuzz ==="
fuzz_seconds=${SPU_FUZZ_SECONDS:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
targets=(fuzz_adpcm fuzz_exports fuzz_dsound fuzz_script fuzz_media)
pids=()
for target in "${targets[@]}"; do
  mkdir -p "build/fuzz/corpus/$target" build/fuzz/artifacts
  dict=()  # the words of a text format, where a target has them
  [ -f "fuzz/$target.dict" ] && dict=(-dict="fuzz/$target.dict")
  "build/fuzz/bin/$target" -max_total_time="$fuzz_seconds" -timeout=10 -print_final_stats=1 "${dict[@]}" \
    -artifact_prefix="build/fuzz/artifacts/$target-" "build/fuzz/corpus/$target" "build/fuzz/seeds/$target" \
    >"build/fuzz/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "$target: $(grep -E 'stat::(number_of_executed_units|average_exec_per_sec)' "build/fuzz/$target.log" | tr '\n' ' ')"
  else
    status=1
    echo "$target FAILED:" >&2
    tail -n 60 "build/fuzz/$target.log" >&2
  fi
done
[ $status -eq 0 ] || exit $status

# The tree as packagers and porters build it: plain builds with GCC and
# clang, the installed tree, the .deb, the aarch64 cross build.
echo "=== packaging ==="
bash scripts/check-build.sh

# The test builds last, so that the run ends with the test runner's summary.
for preset in default asan tsan; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done


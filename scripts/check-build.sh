#!/usr/bin/env bash
# The tree as packagers and porters build it, without our presets: a plain
# Release build without the tests, with GCC and with clang; installed into a
# temporary prefix, from which spu-host renders the demo script (by `run` and
# by `demo`) into WAV files; the .deb that CPack makes of it; and a cross
# build for aarch64.
# Run by the test command; the build trees go under build/check/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=build/check
rm -rf "$out"
mkdir -p "$out"

for cxx in g++ clang++; do
  echo "--- plain Release build with $cxx"
  cmake -S . -B "$out/$cxx" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" \
    -DSPU_WERROR=ON >/dev/null
  cmake --build "$out/$cxx" -j "$jobs" >/dev/null
done

echo "--- installed tree"
prefix=$(cd "$out" && pwd)/prefix
cmake --install "$out/g++" --prefix "$prefix" >/dev/null
for f in bin/spu-host lib/spu_dsound/libspu_dsound.so lib/spu_dsound/libspu_platform.so \
         share/spu_dsound/demo/demo.spu share/doc/spu_dsound/README.md share/doc/spu_dsound/LICENSE; do
  [ -f "$prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
# A whole WAV file: the RIFF size and the data chunk's size both reach the
# end of the file.
whole_wav() {
  local wav=$1 size riff at data
  size=$(stat -c %s "$wav")
  riff=$(od -An -tu4 -j4 -N4 "$wav" | tr -d ' ')
  at=$(grep -obUa data "$wav" | head -n1 | cut -d: -f1)
  data=$(od -An -tu4 -j$((at + 4)) -N4 "$wav" | tr -d ' ')
  if [ "$size" -lt 1000000 ] || [ "$riff" -ne $((size - 8)) ] || [ "$data" -ne $((size - at - 8)) ]; then
    echo "$wav is not a whole WAV file" >&2
    exit 1
  fi
}
"$prefix/bin/spu-host" run "$prefix/lib/spu_dsound/libspu_dsound.so" "$prefix/share/spu_dsound/demo/demo.spu" \
  --out "$out/installed-run.wav"
whole_wav "$out/installed-run.wav"
# The demo command finds the installed plug-in and demo files by itself.
"$prefix/bin/spu-host" demo --out "$out/installed-demo.wav"
whole_wav "$out/installed-demo.wav"
cmp -s "$out/installed-run.wav" "$out/installed-demo.wav" || { echo "demo and run of demo.spu differ" >&2; exit 1; }

echo "--- .deb"
(cd "$out/g++" && cpack -G DEB >/dev/null)
deb=$(ls "$out"/g++/spu-dsound_*.deb)
contents=$(dpkg-deb -c "$deb")
for f in ./usr/bin/spu-host ./usr/lib/spu_dsound/libspu_dsound.so ./usr/lib/spu_dsound/libspu_platform.so \
         ./usr/share/doc/spu_dsound/LICENSE; do
  grep -q " $f\$" <<<"$contents" || { echo "$deb lacks $f" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libsdl2 || { echo "$deb does not depend on SDL2" >&2; exit 1; }
echo "$deb"

echo "--- aarch64 cross build"
cmake -S . -B "$out/aarch64" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DSPU_WERROR=ON >/dev/null
cmake --build "$out/aarch64" -j "$jobs" >/dev/null
for f in libspu_dsound.so libspu_platform.so spu-host; do
  file "$out/aarch64/bin/$f" | grep -q "ARM aarch64" || { echo "$f is not an aarch64 binary" >&2; exit 1; }
done
echo "aarch64: plug-in, platform and spu-host built"

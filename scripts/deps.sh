#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, where missing.
# Usage: scripts/deps.sh [demo|wine] [--list]
#   demo: only what the plug-in, the platform and spu-host need (the demo);
#   no mode: also the tests' and benchmarks' libraries and tools;
#   wine: also what only the test command needs: the Windows cross build and
#   Wine, the aarch64 cross build, the packaging tools.
#   --list prints the mode's packages, one a line, and installs nothing.
set -euo pipefail
mode='' list=0
for arg in "$@"; do
  case $arg in
    demo | wine) mode=$arg ;;
    --list) list=1 ;;
    *) echo "usage: scripts/deps.sh [demo|wine] [--list]" >&2; exit 2 ;;
  esac
done

# The plug-in, the platform and spu-host; spu-host reads sound files through
# libsndfile, resamples them through libsamplerate, and its build
# synthesizes the demo's files through libsndfile.
packages=(cmake g++ make pkg-config libsdl2-dev libsndfile1-dev libsamplerate0-dev)
foreign=()
if [ "$mode" != demo ]; then
  packages+=(googletest libgtest-dev libgmock-dev libbenchmark-dev pulseaudio pulseaudio-utils)
  # The platform's message-box test shows its boxes on an X server of its own.
  packages+=(libx11-dev xvfb)
  # The fuzz targets: clang and its libFuzzer runtime.
  packages+=(clang libclang-rt-14-dev)
  packages+=(libopenal-dev)  # the mixer's benchmark measures against OpenAL Soft; the product never links it
fi
if [ "$mode" = wine ]; then
  packages+=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-i686
             binutils-mingw-w64-x86-64 wine wine64 fonts-wine xvfb xauth)
  foreign+=(wine32:i386)
  # The packaging checks: the .deb's dependencies, and the aarch64 cross
  # build with the arm64 development packages beside the native ones.
  packages+=(dpkg-dev file g++-aarch64-linux-gnu)
  # The check of the .deb against Debian's policy; the trace of the demo's
  # build, which shows the packages it reads.
  packages+=(lintian strace)
  # The style check of the sources.
  packages+=(clang-format)
  foreign+=(libsdl2-dev:arm64 libsndfile1-dev:arm64 libsamplerate0-dev:arm64)
fi

if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}" "${foreign[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}" "${foreign[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}" >&2
  echo "run this command as root (sudo) to install them with apt-get" >&2
  exit 1
fi
for arch in $(printf '%s\n' "${foreign[@]}" | sed -n 's/.*:\([a-z0-9]*\)$/\1/p' | sort -u); do
  dpkg --print-foreign-architectures | grep -qx "$arch" || dpkg --add-architecture "$arch"
done
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${missing[@]}"

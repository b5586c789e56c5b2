#!/usr/bin/env bash
# The tree as packagers and porters build it, without our presets: a plain
# Release build without the tests, with GCC (and Debian's build flags) and
# with clang; installed into a temporary prefix, from which spu-host renders
# the demo script (by `run` and by `demo`) into WAV files; the .deb that CPack
# makes of it, checked by lintian; the Windows archive; the demo command on
# only the packages it installs; and a cross build for aarch64. The Linux
# binaries of each are checked for their hardening.
# Run by the test command; the build trees go under build/check/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=build/check
rm -rf "$out"
mkdir -p "$out"

# The hardening of an optimised Linux build (cmake/hardening.cmake, and for
# the .deb Debian's build flags too): relocations read-only (GNU_RELRO) and
# bound at load time, a stack protector, the fortified variants of the C
# library's calls where the code makes calls that have them, spu-host a PIE,
# and the control-flow marks (IBT and shadow stack on x86-64, BTI and pointer
# authentication on aarch64).
# Usage: hardened CXX OBJDIR BINARY...: the compiler and the build tree that
# made the binaries.
hardened() {
  local cxx=$1 objdir=$2 mark='' fortifiable imports calls unchecked=() fortified=0 objects f o faults=0
  shift 2
  case $("$cxx" -dumpmachine) in
    x86_64-*) mark='x86 feature: IBT, SHSTK' ;;
    aarch64-*) mark='AArch64 feature: BTI, PAC' ;;
  esac
  fault() { echo "$1" >&2; faults=$((faults + 1)); }
  # The calls that the C library has a fortified variant of (memcpy for
  # __memcpy_chk).
  fortifiable=$(readelf --dyn-syms -W "$("$cxx" -print-file-name=libc.so.6)" | awk '$7 != "UND" { print $8 }' |
                sed -nE 's/^__(.+)_chk(@.*)?$/\1/p' | sort -u)
  for f in "$@"; do
    imports=$(readelf --dyn-syms -W "$f" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)
    readelf -lW "$f" | grep -q GNU_RELRO || fault "$f: no read-only relocations (GNU_RELRO)"
    readelf -dW "$f" | grep -qE '\((BIND_NOW|FLAGS) .*BIND_NOW|\(FLAGS_1\) .* NOW( |$)' ||
      fault "$f: relocations not bound at load time (BIND_NOW)"
    grep -qx __stack_chk_fail <<<"$imports" || fault "$f: no stack protector (__stack_chk_fail)"
    if grep -qE '^__.+_chk$' <<<"$imports"; then
      fortified=1
    else
      calls=$(comm -12 <(echo "$imports") <(echo "$fortifiable") | xargs)
      [ -z "$calls" ] || unchecked+=("$f: not fortified: calls $calls, none of them checked")
    fi
    if [ "${f##*/}" = spu-host ]; then
      readelf -dW "$f" | grep -qE '\(FLAGS_1\) .* PIE( |$)' || fault "$f: not a position-independent executable"
    fi
  done
  # GCC checks every call of the printf family and every copy into an object
  # of a size it knows; clang, in C++ on Debian 12's C library, only the
  # copies that it cannot prove to fit: there a library may have none, and
  # the build's binaries are judged together.
  if [ ${#unchecked[@]} -gt 0 ] && { [ $fortified -eq 0 ] || ! "$cxx" --version | grep -q clang; }; then
    for f in "${unchecked[@]}"; do fault "$f"; done
  fi
  # The linker marks a binary only when all its objects are marked, and the
  # C library's startup files (crti.o) are not on every system (Debian 12):
  # the marks are checked on the build's objects (but spu-mkdemo's, which
  # makes the demo's files at build time and ships in no package), and on the
  # binaries where the toolchain's startup files carry them.
  if [ -n "$mark" ]; then
    objects=$(find "$objdir" -path '*/CMakeFiles/*' -name '*.o' ! -path '*/spu-mkdemo.dir/*')
    [ -n "$objects" ] || fault "$objdir: no object files"
    while read -r o; do
      readelf -nW "$o" | grep -qF "$mark" || fault "$o: lacks the control-flow marks ($mark)"
    done <<<"$objects"
    if readelf -nW "$("$cxx" -print-file-name=crti.o)" | grep -qF "$mark"; then
      for f in "$@"; do
        readelf -nW "$f" | grep -qF "$mark" || fault "$f: lacks the control-flow marks ($mark)"
      done
    fi
  fi
  [ $faults -eq 0 ] || { echo "$faults hardening faults in $objdir's binaries" >&2; exit 1; }
  echo "hardened: $*"
}

# GCC's build, which makes the .deb, with the flags Debian builds its packages
# with, all hardening on (CMake reads no CPPFLAGS: they go in with CXXFLAGS);
# clang's with the tree's own.
deb_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
for cxx in g++ clang++; do
  echo "--- plain Release build with $cxx"
  # The prefix of the package made from it, which the plug-in's RUNPATH names.
  flags=()
  [ "$cxx" = g++ ] && flags=(CXXFLAGS="$(deb_flags CPPFLAGS) $(deb_flags CXXFLAGS)" LDFLAGS="$(deb_flags LDFLAGS)")
  env "${flags[@]}" cmake -S . -B "$out/$cxx" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_INSTALL_PREFIX=/usr -DSPU_WERROR=ON >/dev/null
  cmake --build "$out/$cxx" -j "$jobs" >/dev/null
  hardened "$cxx" "$out/$cxx" "$out/$cxx"/bin/{spu-host,libspu_dsound.so,libspu_record.so,libspu_platform.so}
done

echo "--- installed tree"
prefix=$(cd "$out" && pwd)/prefix
cmake --install "$out/g++" --prefix "$prefix" >/dev/null
for f in bin/spu-host lib/spu-dsound/libspu_dsound.so lib/spu-dsound/libspu_record.so lib/spu-dsound/libspu_platform.so \
         share/spu_dsound/demo/demo.spu share/doc/spu-dsound/README.md share/doc/spu-dsound/copyright \
         share/doc/spu-dsound/changelog.gz share/man/man1/spu-host.1.gz; do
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
"$prefix/bin/spu-host" run "$prefix/lib/spu-dsound/libspu_dsound.so" "$prefix/share/spu_dsound/demo/demo.spu" \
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
for f in ./usr/bin/spu-host ./usr/lib/spu-dsound/libspu_dsound.so ./usr/lib/spu-dsound/libspu_record.so \
         ./usr/lib/spu-dsound/libspu_platform.so \
         ./usr/share/doc/spu-dsound/copyright ./usr/share/man/man1/spu-host.1.gz; do
  grep -q " $f\$" <<<"$contents" || { echo "$deb lacks $f" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libsdl2 || { echo "$deb does not depend on SDL2" >&2; exit 1; }
dpkg-deb -x "$deb" "$out/deb"
hardened g++ "$out/g++" "$out"/deb/usr/bin/spu-host "$out"/deb/usr/lib/spu-dsound/{libspu_dsound.so,libspu_record.so,libspu_platform.so}
changelog_version=$(dpkg-parsechangelog -l packaging/changelog -S Version)
[ "$changelog_version" = "$(dpkg-deb -f "$deb" Version)" ] ||
  { echo "packaging/changelog's latest entry is $changelog_version, not the package's version" >&2; exit 1; }
# Debian's policy, errors and warnings, but for what cannot be met honestly:
# - malformed-contact, bogus-mail-host-in-debian-changelog: the maintainer
#   and the changelog's author are the project, which has no mail address;
# - maintscript-calls-ldconfig: CPack adds ldconfig to the maintainer scripts
#   for any library below /usr/lib, also in the private folder that spu-host
#   loads the plug-in from by path.
lintian --fail-on error,warning \
  --suppress-tags malformed-contact,bogus-mail-host-in-debian-changelog,maintscript-calls-ldconfig "$deb" \
  2> >(grep -v 'running with root privileges' >&2)
echo "$deb"

echo "--- Windows archive"
# What Windows users download: its programs without debug information.
win=$out/mingw-x86_64
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DSPU_WERROR=ON >/dev/null
cmake --build "$win" -j "$jobs" >/dev/null
(cd "$win" && cpack -G ZIP >/dev/null && mkdir unpacked && cd unpacked && cmake -E tar xf ../spu_dsound-*.zip)
for f in spu_dsound.dll spu_record.dll spu-host.exe; do
  if x86_64-w64-mingw32-objdump -h "$win/unpacked/$f" | grep -q '\.debug_'; then
    echo "the archive's $f carries debug information" >&2
    exit 1
  fi
done
echo "$(ls "$win"/spu_dsound-*.zip): stripped"

echo "--- the demo command's packages"
# The demo command from a fresh configuration, traced: every file that it,
# CMake, the compiler and spu-host read belongs to a package that
# `deps.sh demo` installs, to what those depend on, or to the base system;
# so a fresh machine plays the demo without the tests' packages.
rm -rf build/demo "$out/trace"
mkdir -p "$out/trace"
SPU_OUTPUT=wav:$out/demo-command.wav strace -f -ff -qq -e trace=open,openat,execve -o "$out/trace/t" \
  bash scripts/demo.sh >/dev/null
whole_wav "$out/demo-command.wav"
# Read when present, needed by none: configuration, translations, and the
# plug-ins that the linker loads from /usr/lib/bfd-plugins, with their
# libraries.
plugins=(/usr/lib/bfd-plugins/*)
incidental=$( { readlink -f "${plugins[@]}"; ldd "${plugins[@]}" | awk '$3 ~ /^\// { print $3 }' | xargs -r readlink -f
              } 2>/dev/null | sort -u)
sed -nE 's/^(open|openat\(AT_FDCWD,|execve\() ?"(\/[^"]+)".* = [0-9]+$/\2/p' "$out"/trace/t.* | sort -u |
  grep -vE "^($PWD|/tmp|/proc|/sys|/dev|/etc|/usr/share/locale)/" | while read -r f; do
    if [ -f "$f" ] && ! grep -qxF "$(readlink -f "$f")" <<<"$incidental"; then echo "$f"; fi
  done >"$out/demo-files"
# The owner of each file, under its own name or, through links such as
# /etc/alternatives, under the name of the file it is.
owners() { xargs -r -d '\n' dpkg -S 2>/dev/null | sed -nE 's/^(.*): (\/.*)$/\1\t\2/p' || true; }
owners <"$out/demo-files" >"$out/demo-owners"
cut -f2 "$out/demo-owners" | sort -u | comm -23 "$out/demo-files" - | xargs -r -d '\n' readlink -f | owners \
  >>"$out/demo-owners"
allowed=$( { bash scripts/deps.sh demo --list
             dpkg-query -W -f='${Package} ${Essential} ${Priority}\n' | awk '$2 == "yes" || $3 == "required" { print $1 }'
           } | xargs apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
               --no-breaks --no-replaces --no-enhances | grep -v '^ ' | sed 's/:.*//' | sort -u)
foreign=$(while IFS=$'\t' read -r pkgs file; do
            for p in ${pkgs//,/ }; do grep -qx "${p%%:*}" <<<"$allowed" && continue 2; done
            echo "$pkgs: $file"
          done <"$out/demo-owners")
if [ -n "$foreign" ]; then
  echo "the demo command reads files of packages that scripts/deps.sh demo does not install:" >&2
  echo "$foreign" | head -n 20 >&2
  exit 1
fi
echo "the demo's $(wc -l <"$out/demo-files") files come from scripts/deps.sh demo's packages and the base system"
hardened c++ build/demo build/demo/bin/{spu-host,libspu_dsound.so,libspu_platform.so}

echo "--- aarch64 cross build"
cmake -S . -B "$out/aarch64" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DSPU_WERROR=ON >/dev/null
cmake --build "$out/aarch64" -j "$jobs" >/dev/null
for f in libspu_dsound.so libspu_platform.so spu-host; do
  file "$out/aarch64/bin/$f" | grep -q "ARM aarch64" || { echo "$f is not an aarch64 binary" >&2; exit 1; }
done
hardened aarch64-linux-gnu-g++ "$out/aarch64" "$out"/aarch64/bin/{spu-host,libspu_dsound.so,libspu_platform.so}
echo "aarch64: plug-in, platform and spu-host built"

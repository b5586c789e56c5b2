#!/usr/bin/env bash
# The tree as packagers and porters build it, without our presets: a plain
# Release build without the tests, with GCC and with clang; installed into a
# temporary prefix, from which spu-host renders the demo script (by `run` and
# by `demo`) into WAV files; the .deb that CPack makes of it, checked by
# lintian; the Windows archive; the demo command on only the packages it
# installs; and a cross build for aarch64.
# Run by the test command; the build trees go under build/check/.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
out=build/check
rm -rf "$out"
mkdir -p "$out"

for cxx in g++ clang++; do
  echo "--- plain Release build with $cxx"
  # The prefix of the package made from it, which the plug-in's RUNPATH names.
  cmake -S . -B "$out/$cxx" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_INSTALL_PREFIX=/usr -DSPU_WERROR=ON >/dev/null
  cmake --build "$out/$cxx" -j "$jobs" >/dev/null
done

echo "--- installed tree"
prefix=$(cd "$out" && pwd)/prefix
cmake --install "$out/g++" --prefix "$prefix" >/dev/null
for f in bin/spu-host lib/spu-dsound/libspu_dsound.so lib/spu-dsound/libspu_platform.so \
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
for f in ./usr/bin/spu-host ./usr/lib/spu-dsound/libspu_dsound.so ./usr/lib/spu-dsound/libspu_platform.so \
         ./usr/share/doc/spu-dsound/copyright ./usr/share/man/man1/spu-host.1.gz; do
  grep -q " $f\$" <<<"$contents" || { echo "$deb lacks $f" >&2; exit 1; }
done
dpkg-deb -f "$deb" Depends | grep -q libsdl2 || { echo "$deb does not depend on SDL2" >&2; exit 1; }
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
for f in spu_dsound.dll spu-host.exe; do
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

echo "--- aarch64 cross build"
cmake -S . -B "$out/aarch64" -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_TESTING=OFF -DSPU_WERROR=ON >/dev/null
cmake --build "$out/aarch64" -j "$jobs" >/dev/null
for f in libspu_dsound.so libspu_platform.so spu-host; do
  file "$out/aarch64/bin/$f" | grep -q "ARM aarch64" || { echo "$f is not an aarch64 binary" >&2; exit 1; }
done
echo "aarch64: plug-in, platform and spu-host built"

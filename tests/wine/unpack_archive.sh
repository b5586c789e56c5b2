#!/usr/bin/env bash
# Unpacks a Windows archive into DIR as a user would, and checks that it
# holds what it promises and nothing the programs would need besides, and
# that INSTALL.txt has the line ends Windows editors expect (CRLF).
#   unpack_archive.sh ARCHIVE.zip DIR
set -euo pipefail
archive=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir"
(cd "$dir" && cmake -E tar xf "$archive")
expected="INSTALL.txt LICENSE README.md demo/bass.vag demo/bell.vag demo/cd.wav demo/demo.spu demo/hat.vag"
expected+=" demo/pluck.vag demo/reed.vag spu-host.exe spu_dsound.dll spu_record.dll"
found=$(cd "$dir" && find . -type f | sed 's|^\./||' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
if [ "$found" != "$expected" ]; then
  echo "$archive holds: $found" >&2
  echo "expected:     $expected" >&2
  exit 1
fi
echo "$archive: $found"
lines=$(wc -l <"$dir/INSTALL.txt")
crlf=$(grep -c $'\r$' "$dir/INSTALL.txt" || true)
if [ "$lines" -eq 0 ] || [ "$crlf" -ne "$lines" ]; then
  echo "INSTALL.txt: $crlf of its $lines lines end in CRLF" >&2
  exit 1
fi

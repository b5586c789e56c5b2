#!/usr/bin/env bash
# Unpacks a Windows archive into DIR as a user would, and checks that it
# holds what it promises and nothing the programs would need besides.
#   unpack_archive.sh ARCHIVE.zip DIR
set -euo pipefail
archive=$1 dir=$2
rm -rf "$dir"
mkdir -p "$dir"
(cd "$dir" && cmake -E tar xf "$archive")
expected="INSTALL.txt LICENSE README.md spu-host.exe spu_dsound.dll"
found=$(cd "$dir" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ' | sed 's/ $//')
if [ "$found" != "$expected" ]; then
  echo "$archive holds: $found" >&2
  echo "expected:     $expected" >&2
  exit 1
fi
echo "$archive: $found"

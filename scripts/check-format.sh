#!/usr/bin/env bash
# Checks that every C++ file of the tree is as clang-format writes it in the
# style of .clang-format, printing where one differs; with --fix, rewrites
# them so.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.inc')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
else
  clang-format --dry-run --Werror "${files[@]}"
fi

#!/bin/bash
# Formats the C and C++ sources git tracks as .clang-format says; with
# --check it changes nothing, and fails naming each file that differs and
# how. Outside a git checkout it takes every such file but the build trees.
#   tools/format.sh [--check] [CLANG_FORMAT]
set -uo pipefail
check=false
if [ "${1:-}" = --check ]; then check=true; shift; fi
format=${1:-$(command -v clang-format-14 || command -v clang-format)} || {
  echo "format.sh: no clang-format (Debian's package clang-format)" >&2; exit 2; }
cd "$(dirname "$0")/.." || exit 2

if [ "$(git rev-parse --show-toplevel 2>/dev/null)" = "$(pwd -P)" ]; then
  mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.h' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find . \( -path ./.git -o -path './build' -o -path './build-*' \) -prune -o \
    -type f \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) -print | sort)
fi
[ "${#files[@]}" -gt 0 ] || { echo "format.sh: no C or C++ sources found" >&2; exit 2; }

if ! $check; then
  exec "$format" --style=file -i "${files[@]}"
fi
report=$("$format" --style=file --dry-run --Werror "${files[@]}" 2>&1) && exit 0
# The first places, then how many there are in all.
head -n 60 <<<"$report"
places=$(grep -E '^[^ :]+:[0-9]+:[0-9]+: error: ' <<<"$report" | cut -d: -f1)
if [ -n "$places" ]; then
  echo "format.sh: $(wc -l <<<"$places") places in $(sort -u <<<"$places" | wc -l) files differ from .clang-format;" \
    "tools/format.sh formats them"
fi
exit 1

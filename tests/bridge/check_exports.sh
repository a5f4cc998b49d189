#!/bin/bash
# Compares the dynamic symbols a shared library defines with an expected list.
#   check_exports.sh LIBRARY EXPECTED_LIST
set -eu
actual=$(nm -D --defined-only "$1" | awk '{print $3}' | sort)
expected=$(sort "$2")
if [ "$actual" != "$expected" ]; then
  echo "exported symbols differ from $2 (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(echo "$actual" | wc -l) symbols, as expected"

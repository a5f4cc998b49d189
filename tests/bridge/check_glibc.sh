#!/bin/bash
# Fails when a shared library needs a symbol version of glibc newer than
# MAX (as readelf reads its version needs, for any architecture), or needs
# libstdc++ at all (the C++ runtime is linked in).
#   check_glibc.sh LIBRARY MAX
set -euo pipefail
lib=$1 max=$2
needs=$(readelf -V --wide "$lib" | sed -n 's/.*Name: \([A-Z]*_[0-9][0-9.]*\).*/\1/p' | sort -u)
[ -n "$needs" ] || { echo "$lib: readelf found no version needs"; exit 1; }
newest=$(grep '^GLIBC_' <<<"$needs" | sed 's/^GLIBC_//' | sort -V | tail -n 1)
echo "$lib needs: $(tr '\n' ' ' <<<"$needs")"
if [ "$(printf '%s\n%s\n' "$newest" "$max" | sort -V | tail -n 1)" != "$max" ]; then
  echo "FAILED: it needs GLIBC_$newest, newer than GLIBC_$max, by:"
  readelf --dyn-syms --wide "$lib" | grep -E "@GLIBC_[0-9.]+" | awk '{print $8}' |
    while read -r sym; do
      v=${sym##*@GLIBC_}; v=${v%% *}
      [ "$(printf '%s\n%s\n' "$v" "$max" | sort -V | tail -n 1)" = "$max" ] || echo "  $sym"
    done
  exit 1
fi
if readelf -d "$lib" | grep -q 'NEEDED.*libstdc++'; then
  echo "FAILED: it needs libstdc++.so, which should be linked in"
  exit 1
fi
echo "newest glibc version needed: GLIBC_$newest, at most GLIBC_$max as required"

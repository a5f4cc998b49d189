#!/bin/bash
# Installs the build into a scratch prefix, checks that each installed
# header compiles on its own there, builds examples/cppcall.cc
# against it twice, outside the tree (a CMake project with find_package, and
# the compiler with pkg-config's flags), and runs each against the installed
# zunpeer.
#   check_install.sh CMAKE CXX BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 cxx=$2 build=$3 src=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"; [ -n "${peer:-}" ] && kill "$peer" 2>/dev/null || true' EXIT

"$cmake" --install "$build" --prefix "$prefix/usr" >"$prefix/install.log"
for f in include/zunrpctcp/zuntcpxport.h include/zunrpctcp/xstring.h bin/zunpeer share/doc/zunjava/LICENSE; do
  [ -e "$prefix/usr/$f" ] || { echo "FAILED: the install has no $f"; cat "$prefix/install.log"; exit 1; }
done
# Every installed header stands on the installed ones alone: none includes
# one of the library's internal headers, which are not installed.
for h in "$prefix/usr/include/zunrpctcp"/*.h; do
  "$cxx" -std=c++17 -fsyntax-only -I"$prefix/usr/include/zunrpctcp" -include "$h" -x c++ /dev/null ||
    { echo "FAILED: the installed ${h##*/} needs a header the install does not hold"; exit 1; }
done
libdir=$(dirname "$(find "$prefix/usr" -name libzunrpctcp.a)")
[ -f "$libdir/libzunplatform.a" ] && [ -f "$libdir/pkgconfig/zunrpctcp.pc" ] &&
  [ -f "$libdir/cmake/zunrpctcp/zunrpctcpConfig.cmake" ] || { echo "FAILED: libraries or package files missing"; exit 1; }
# Nothing of the build tree or the sources is named by the installed package.
if grep -rqs -e "$build" -e "$src" "$libdir/cmake" "$libdir/pkgconfig"; then
  echo "FAILED: the installed package names the build or source tree"; exit 1
fi

"$cmake" -S "$src/tests/consumer" -B "$prefix/consumer" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix/usr" -DCPPCALL_SOURCE="$src/examples/cppcall.cc" >"$prefix/configure.log" ||
  { cat "$prefix/configure.log"; exit 1; }
"$cmake" --build "$prefix/consumer" >"$prefix/build.log" || { cat "$prefix/build.log"; exit 1; }

PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exact-version="$(cat "$src/VERSION")" zunrpctcp
# shellcheck disable=SC2046
"$cxx" -std=c++17 -o "$prefix/cppcall-pc" "$src/examples/cppcall.cc" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs zunrpctcp)

for program in "$prefix/consumer/cppcall" "$prefix/cppcall-pc"; do
  exec 3< <("$prefix/usr/bin/zunpeer" --listen --once)
  peer=$!
  read -r -t 10 port <&3
  got=$("$program" "$port")
  wait "$peer"
  peer=
  [ "$got" = 'Return: 42 "from C++" nil' ] || { echo "FAILED: $program printed: $got"; exit 1; }
  echo "${program#"$prefix"/}: $got"
done
echo "install: find_package and pkg-config builds both talk to the installed zunpeer"

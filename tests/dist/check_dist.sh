#!/bin/bash
# Checks the release set (the jar, its sources, its Javadoc, the debug
# information of its libraries, the pom, the checksums of each) and runs a
# program compiled with --release 11 against the jar, which must load the
# library it carries.
#   check_dist.sh DIST_BASE VERSION LICENSE READELF JAVA JAVAC PLATFORM...
# DIST_BASE is the path of the artifacts without their suffixes; LICENSE,
# the licence the jars must carry; READELF, a readelf that reads every
# platform's libraries.
set -euo pipefail
base=$1 version=$2 license=$3 readelf=$4 java=$5 javac=$6
shift 6
platforms=("$@")
here=$(cd "$(dirname "$0")" && pwd)
jdk_bin=$(dirname "$(readlink -f "$javac")")

for suffix in .jar -sources.jar -javadoc.jar -debug.jar .pom; do
  [ -f "$base$suffix" ] || { echo "FAILED: $base$suffix is missing"; exit 1; }
done
"$java" "$here/DistCheck.java" "$base" "$version" "$license" "${platforms[@]}"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The jar's libraries are stripped: no debug sections, no symbol table but
# the dynamic one. Their debug information is in the -debug jar under each
# one's build id, and carries that id too.
mkdir "$out/jar" "$out/debug"
(cd "$out/jar" && "$jdk_bin/jar" xf "$base.jar" native)
(cd "$out/debug" && "$jdk_bin/jar" xf "$base-debug.jar" .build-id)
build_id() { LC_ALL=C "$readelf" --notes "$1" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p'; }
sections() { LC_ALL=C "$readelf" --section-headers --wide "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p'; }
wanted=()
for p in "${platforms[@]}"; do
  lib=$out/jar/native/$p/libzunjava.so
  id=$(build_id "$lib")
  [ -n "$id" ] || { echo "FAILED: the jar's $p library has no build id"; exit 1; }
  kept=$(sections "$lib" | grep -E '^\.(debug_|zdebug_|symtab$|strtab$)' || true)
  [ -z "$kept" ] || { echo "FAILED: the jar's $p library is not stripped: it has" $kept; exit 1; }
  debug=.build-id/${id:0:2}/${id:2}.debug
  [ -f "$out/debug/$debug" ] || { echo "FAILED: the -debug jar has no $debug for the $p library"; exit 1; }
  [ "$(build_id "$out/debug/$debug")" = "$id" ] || { echo "FAILED: $debug has another build id"; exit 1; }
  sections "$out/debug/$debug" | grep -qx '\.debug_info' || { echo "FAILED: $debug holds no debug information"; exit 1; }
  echo "dist: $p library $(stat -c %s "$lib") bytes, stripped; debug information in -debug.jar as $debug"
  wanted+=("./$debug")
done
got=$(cd "$out/debug" && find . -type f | sort)
[ "$got" = "$(printf '%s\n' "${wanted[@]}" | sort)" ] || {
  echo "FAILED: the -debug jar holds"; echo "$got"; echo "where one file per platform was wanted"; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$javac" -Xlint:all -Werror --release 11 -d "$out" -cp "$base.jar" "$here/Tiny.java"
got=$("$java" -Xcheck:jni -cp "$base.jar:$out" Tiny)
echo "$got"
[ "$got" = "zunjava $version, NATIVE: hello back" ] || { echo "FAILED: the tiny program said otherwise"; exit 1; }
echo "dist: the release set checks out"

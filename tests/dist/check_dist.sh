#!/bin/bash
# Checks the release set (the jar, its sources and Javadoc, the pom) and runs
# a program compiled with --release 11 against the jar, which must load the
# library it carries.
#   check_dist.sh DIST_BASE VERSION LICENSE JAVA JAVAC PLATFORM...
# DIST_BASE is the path of the artifacts without their suffixes; LICENSE,
# the licence the jars must carry.
set -euo pipefail
base=$1 version=$2 license=$3 java=$4 javac=$5
shift 5
here=$(cd "$(dirname "$0")" && pwd)

for suffix in .jar -sources.jar -javadoc.jar .pom; do
  [ -f "$base$suffix" ] || { echo "FAILED: $base$suffix is missing"; exit 1; }
done
"$java" "$here/DistCheck.java" "$base" "$version" "$license" "$@"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$javac" -Xlint:all -Werror --release 11 -d "$out" -cp "$base.jar" "$here/Tiny.java"
got=$("$java" -Xcheck:jni -cp "$base.jar:$out" Tiny)
echo "$got"
[ "$got" = "zunjava $version, NATIVE: hello back" ] || { echo "FAILED: the tiny program said otherwise"; exit 1; }
echo "dist: the release set checks out"

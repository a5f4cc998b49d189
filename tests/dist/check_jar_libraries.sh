#!/bin/bash
# Checks each library the jar carries as tests/bridge/ checks this build's:
# it exports the JNI natives and nothing else, and needs no glibc symbol
# version newer than MAX, nor libstdc++.so. The glibc floor holds for the
# libraries built on Debian 11 (BULLSEYE_DIR, the root's directory); a jar
# of this machine's libraries, built without that root, says so and exits
# 77, which ctest counts as skipped.
#   check_jar_libraries.sh JAR MAX BULLSEYE_DIR JAR_TOOL EXPORTS WORK_DIR PLATFORM...
set -euo pipefail
jar=$1 max=$2 dir=$3 jar_tool=$4 exports=$5 work=$6
shift 6
bridge=$(cd "$(dirname "$0")/../bridge" && pwd)
if [ -z "$dir" ]; then
  echo "skipped: this build's jar carries this machine's libraries, which need its glibc (glibc_floor);" \
    "make test and make dist build the jar's libraries on Debian 11 only as root on x86-64"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
(cd "$work" && "$jar_tool" xf "$jar" native)
for platform in "$@"; do
  lib=$work/native/$platform/libzunjava.so
  "$bridge/check_exports.sh" "$lib" "$exports"
  "$bridge/check_glibc.sh" "$lib" "$max"
done

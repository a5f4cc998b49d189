#!/bin/bash
# Loads the jar's libraries in JVMs that run on Debian 11's glibc 2.31: the
# x86-64 one in the Debian 11 root the libraries are built in (under
# chroot), the aarch64 one under qemu-user on that root's aarch64 glibc. Each
# makes one call to this build's zunpeer, which runs outside, over loopback.
# Without that root (made by make test and make dist as root on x86-64) it
# says why and exits 77, which ctest counts as skipped.
#   check_old_glibc.sh BULLSEYE_DIR JAR ZUNPEER JAVAC WORK_DIR
set -euo pipefail
dir=$1 jar=$2 peer=$3 javac=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
in_root=$here/../../tools/bullseye-root.sh
skip() {
  echo "skipped: $*"
  exit 77
}

[ -n "$dir" ] || skip "this build's jar carries this machine's libraries; the Debian 11 root that make test" \
  "and make dist build the jar's libraries in is made only as root on x86-64"
rc=0
glibc=$("$in_root" run "$dir" -- getconf GNU_LIBC_VERSION 2>&1) || rc=$?
[ $rc -ne 77 ] || skip "$glibc"
[ $rc -eq 0 ] || { echo "FAILED: the Debian 11 root does not run: $glibc"; exit 1; }
[ "$glibc" = "glibc 2.31" ] || { echo "FAILED: the root runs $glibc, not glibc 2.31"; exit 1; }

rm -rf "$work"
mkdir -p "$work/classes"
"$javac" -Xlint:all -Werror --release 11 -d "$work/classes" -cp "$jar" "$here/OldGlibcCall.java"

peer_pid=
trap '[ -z "$peer_pid" ] || kill "$peer_pid" 2>/dev/null || true' EXIT

# One call to a zunpeer that serves one connection: JAVA... is the command
# line of the JVM, which must find the jar and the classes at their paths.
call() {
  local what=$1 port=""
  shift
  "$peer" --listen 0 --once >"$work/peer.out" 2>"$work/peer.err" &
  peer_pid=$!
  for _ in $(seq 100); do
    port=$(head -n 1 "$work/peer.out")
    [ -n "$port" ] && break
    sleep 0.1
  done
  [ -n "$port" ] || { echo "FAILED: zunpeer printed no port"; cat "$work/peer.err"; exit 1; }
  local got
  got=$("$@" -Xcheck:jni -Djava.library.path=/nonexistent -cp "$jar:$work/classes" OldGlibcCall 127.0.0.1 "$port" 2>&1) || {
    echo "FAILED: $what: the call did not go through:"
    echo "$got"
    exit 1
  }
  echo "$what: $got"
  grep -q '^round trip: every value came back equal' <<<"$got" || { echo "FAILED: $what said otherwise"; exit 1; }
  wait "$peer_pid" || { echo "FAILED: zunpeer ended with status $?"; cat "$work/peer.err"; exit 1; }
  peer_pid=
}

call "x86-64, Debian 11's JVM under chroot ($glibc)" \
  "$in_root" run "$dir" --bind "$(dirname "$jar")" --bind "$work/classes" -- java
call "aarch64, Debian 11's JVM under qemu-user ($glibc)" "$dir/bin/java-aarch64"
echo "old glibc: both of the jar's libraries load and carry a call"

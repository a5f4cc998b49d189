#!/bin/sh
# Runs the JUnit suite (run_junit.sh) in a JVM with the AddressSanitizer
# runtime preloaded, against a library built with AddressSanitizer and
# UndefinedBehaviorSanitizer, and fails on any report of either, whatever
# the suite's own result.
#   run_junit_sanitized.sh CXX RUN_JUNIT JAVA JUNIT_STANDALONE_JAR TEST_CLASSES ZUNJAVA_JAR LIBDIR
set -u
cxx=$1 run_junit=$2
shift 2
# The runtimes the compiler linked the library against. The C++ runtime is
# preloaded too: the sanitizer looks for the functions it wraps (__cxa_throw)
# when it starts, before the JVM loads the library and with it libstdc++.
asan=$(readlink -f "$("$cxx" -print-file-name=libasan.so)")
cxxrt=$(readlink -f "$("$cxx" -print-file-name=libstdc++.so)")
for f in "$asan" "$cxxrt"; do
  if [ ! -f "$f" ]; then
    echo "FAILED: a runtime library was not found by $cxx: $f" >&2
    exit 1
  fi
done
# The JVM handles SIGSEGV itself (null checks, safepoints) and runs threads
# on stacks of its own; its heap lives until exit, so leaks are not looked
# for. A UBSan report stops the process, as an ASan one does.
LD_PRELOAD=$asan:$cxxrt \
ASAN_OPTIONS=handle_segv=0:detect_leaks=0:allow_user_segv_handler=1:use_sigaltstack=0:abort_on_error=0 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
ZUN_JUNIT_FAIL_ON='ERROR: AddressSanitizer|runtime error:|SUMMARY: (Address|UndefinedBehavior)Sanitizer' \
ZUN_JUNIT_FAIL_WHY='a sanitizer reported an error' \
  exec "$run_junit" "$@"

#!/bin/sh
# Runs the JUnit suite in a real JVM with -Xcheck:jni, and fails when the JVM
# prints any JNI warning even if every test passed. The tests start their
# child JVMs with the same JAVA command (which may be a wrapper, such as one
# that runs an aarch64 JVM under qemu).
#   run_junit.sh JAVA JUNIT_STANDALONE_JAR TEST_CLASSES ZUNJAVA_JAR LIBDIR [launcher args...]
# A caller may name more output that fails the run, whatever the suite's
# result: ZUN_JUNIT_FAIL_ON, an extended regular expression, and
# ZUN_JUNIT_FAIL_WHY, what the failure says it was.
set -u
java=$1 junit=$2 classes=$3 jar=$4 libdir=$5
shift 5
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$java" -Xcheck:jni -Djava.library.path="$libdir" -Dzunjava.test.jar="$jar" -Dzunjava.test.java="$java" \
  -jar "$junit" --disable-banner --details=summary --details-theme=ascii \
  --class-path "$classes:$jar" --scan-class-path "$classes" "$@" >"$log" 2>&1
rc=$?
cat "$log"
fail_on() {
  if grep -E -q "$1" "$log"; then
    echo "FAILED: $2 (see above)" >&2
    exit 1
  fi
}
if [ -n "${ZUN_JUNIT_FAIL_ON:-}" ]; then
  fail_on "$ZUN_JUNIT_FAIL_ON" "${ZUN_JUNIT_FAIL_WHY:-the output matched $ZUN_JUNIT_FAIL_ON}"
fi
fail_on 'WARNING in native method|JNI local refs|^WARNING: JNI|FATAL ERROR in native method' \
  "the JVM printed JNI warnings"
exit $rc

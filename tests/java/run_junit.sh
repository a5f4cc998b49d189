#!/bin/sh
# Runs the JUnit suite in a real JVM with -Xcheck:jni, and fails when the JVM
# prints any JNI warning even if every test passed. The tests start their
# child JVMs with the same JAVA command (which may be a wrapper, such as one
# that runs an aarch64 JVM under qemu).
#   run_junit.sh JAVA JUNIT_STANDALONE_JAR TEST_CLASSES ZUNJAVA_JAR LIBDIR [launcher args...]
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
if grep -E -q 'WARNING in native method|JNI local refs|^WARNING: JNI|FATAL ERROR in native method' "$log"; then
  echo "FAILED: the JVM printed JNI warnings (see above)" >&2
  exit 1
fi
exit $rc

#!/bin/bash
# The jar as a module: a program that requires it (tinyapp/), compiled with
# every lint warning an error, run from the module path, from an image that
# jlink makes of the two modules, and from the class path, each time against
# zunpeer over TCP and over a local socket that javaTransport serves.
#   check_module.sh JAR JAVA JAVAC ZUNPEER
set -euo pipefail
jar=$1 java=$2 javac=$3 zunpeer=$4
here=$(cd "$(dirname "$0")" && pwd)
jdk_bin=$(dirname "$(readlink -f "$javac")")

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$javac" -Xlint:all -Werror --release 11 --module-path "$jar" -d "$out/classes" \
  "$here/tinyapp/module-info.java" "$here/tinyapp/tinyapp/Main.java"
"$jdk_bin/jar" --create --file "$out/tinyapp.jar" --main-class tinyapp.Main -C "$out/classes" .
"$jdk_bin/jlink" --module-path "$jar:$out/tinyapp.jar" --add-modules tinyapp --output "$out/image"

# The image holds the program, zunjava and what zunjava requires.
modules=$("$out/image/bin/java" --list-modules)
for m in tinyapp com.orv.zunjava jdk.net; do
  grep -q "^$m\(@\|$\)" <<<"$modules" || { echo "FAILED: the image lacks the module $m:"; echo "$modules"; exit 1; }
done

same="NATIVE kind 2: hello 42, JAVA local kind 2: hello 42"
run() {
  local where=$1 want=$2
  shift 2
  mkdir -p "$out/$where"
  local got
  got=$("$@" "$zunpeer" "$out/$where" 2>"$out/$where.err") || {
    echo "FAILED: the program from the $where ended with status $?:"; cat "$out/$where.err"; exit 1; }
  echo "$where: $got"
  [ "$got" = "$want" ] || { echo "FAILED: from the $where it should say: $want"; cat "$out/$where.err"; exit 1; }
  if grep -E -q 'WARNING in native method|^WARNING: JNI|FATAL ERROR in native method' "$out/$where.err"; then
    echo "FAILED: the JVM printed JNI warnings from the $where:"; cat "$out/$where.err"; exit 1
  fi
}
run "module path" "module com.orv.zunjava, $same" \
  "$java" -Xcheck:jni --module-path "$jar:$out/tinyapp.jar" -m tinyapp
run image "module com.orv.zunjava, $same" \
  "$out/image/bin/java" -Xcheck:jni -m tinyapp
run "class path" "module unnamed, $same" \
  "$java" -Xcheck:jni -cp "$jar:$out/classes" tinyapp.Main
echo "module: compiled against, linked into an image, and run from it, the module path and the class path"

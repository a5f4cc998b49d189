#!/bin/bash
# Runs the README's examples and checks what they print; also checks that
# the README shows them as they are in examples/.
#   run_examples.sh SOURCE_DIR BUILD_DIR JAVA JAVAC
set -euo pipefail
src=$1 build=$2 java=$3 javac=$4

# The README quotes each example whole, between its name and the end of the code block.
for f in QuickStart.java BulkArrays.java TlsEcho.java cppcall.cc cppcatch.cc cpptls.cc; do
  quoted=$(awk -v f="$f" '$0 ~ "<!-- example: " f " -->" {on=1; next} on && /^```/ {if (started) exit; started=1; next} on && started' "$src/README.md")
  if [ "$quoted" != "$(cat "$src/examples/$f")" ]; then
    echo "README.md does not show examples/$f as it is"; exit 1
  fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"; [ -n "${peer:-}" ] && kill $peer 2>/dev/null || true' EXIT
"$javac" -Xlint:all -Werror --release 11 -d "$out" -cp "$build/zunjava.jar" "$src/examples/QuickStart.java" \
  "$src/examples/BulkArrays.java" "$src/examples/TlsEcho.java"
got=$("$java" -Xcheck:jni -cp "$build/zunjava.jar:$out" QuickStart)
echo "$got"
grep -q 'client got kind 2: hello, world x1, and the same object back' <<<"$got"
grep -qx 'as expected: C++ exception occurred: xportXConnectionClosed (recvInt: the peer closed the connection)' <<<"$got"

exec 3< <("$build/tools/zunpeer" --listen --once)
peer=$!
read -r -t 10 port <&3
got=$("$build/examples/cppcall" "$port")
echo "$got"
[ "$got" = 'Return: 42 "from C++" nil' ]

exec 4< <("$build/tools/zunpeer" --listen --once)
peer=$!
read -r -t 10 port <&4
got=$("$java" -Xcheck:jni -cp "$build/zunjava.jar:$out" BulkArrays "$port")
echo "$got"
[ "$got" = 'kind 2: 1000 ints and 1000 reals came back equal' ]
# Nothing listens on port 1: the connect is refused until its deadline.
got=$("$build/examples/cppcatch" 1) && { echo "cppcatch did not fail"; exit 1; }
echo "$got"
[ "$got" = $'kind: xportXTimeout\nlabel: connect to server\ndetail: connection refused: 127.0.0.1:1, timeout 0.5 s' ]
# TLS, on both transports and in C++, with a test set of certificates.
certs="$out/certs"
"$src/tests/tls/make-certs.sh" "$certs" >/dev/null
for transport in native java; do
  got=$("$java" -Xcheck:jni -Dzunjava.transport=$transport -cp "$build/zunjava.jar:$out" TlsEcho "$certs")
  echo "TlsEcho ($transport): $got"
  [ "$got" = 42 ]
done
exec 5< <("$build/tools/zunpeer" --listen --once --tls-ca "$certs/ca.pem" --tls-cert "$certs/server.pem" \
  --tls-key "$certs/server-key.pem" --tls-require-client-cert)
peer=$!
read -r -t 10 port <&5
got=$("$build/examples/cpptls" "$certs" "$port")
echo "$got"
[ "$got" = 'Return: "over TLS"' ]
echo "examples: 6 passed, 0 failed"

#!/bin/bash
# Runs each harness for SECONDS (default 300) on its corpus: the checked-in
# seeds (fuzz/corpus/<harness>) and what earlier runs found, kept in
# BUILD/fuzz-corpus/<harness>. A harness that finds a fault leaves the input
# in BUILD/fuzz-artifacts and its log in BUILD/fuzz-<harness>.log; the script
# then fails.
#   fuzz/run.sh BUILD [SECONDS]
set -uo pipefail
build=$(cd "${1:?usage: run.sh BUILD [SECONDS]}" && pwd) || exit 2
seconds=${2:-300}
seeds=$(cd "$(dirname "$0")" && pwd)/corpus
passed=0
failed=0

# Each harness with its largest input: the receive harness needs room for a
# string past the 8 KiB input buffer; the round trip makes long strings itself.
for spec in recv:16384 roundtrip:4096; do
  harness=${spec%%:*}
  corpus=$build/fuzz-corpus/$harness
  log=$build/fuzz-$harness.log
  mkdir -p "$corpus" "$build/fuzz-artifacts"
  echo "fuzz: $harness for ${seconds}s"
  if UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$build/fuzz/${harness}_fuzzer" -max_total_time="$seconds" -timeout=10 -max_len="${spec##*:}" \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$harness-" \
      "$corpus" "$seeds/$harness" >"$log" 2>&1; then
    stat() { sed -n "s/^stat::$1:[[:space:]]*//p" "$log"; }
    cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+')
    echo "fuzz: $harness passed: $(stat number_of_executed_units) runs, $(stat average_exec_per_sec) exec/s, $cov"
    passed=$((passed + 1))
  else
    tail -n 40 "$log"
    echo "fuzz: $harness FAILED; the input is in $build/fuzz-artifacts, the log in $log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/bin/bash
# Runs each harness for SECONDS (default 300) on its corpus: the checked-in
# seeds (fuzz/corpus/<harness>) and what earlier runs found, kept in
# BUILD/fuzz-corpus/<harness>. A harness that finds a fault leaves the input
# in BUILD/fuzz-artifacts and its log in BUILD/fuzz-<harness>.log; the script
# then fails. With JOBS above 1 each harness runs as that many processes
# side by side (libFuzzer's -fork), which share what they find.
#   fuzz/run.sh BUILD [SECONDS [JOBS]]
set -uo pipefail
build=$(cd "${1:?usage: run.sh BUILD [SECONDS [JOBS]]}" && pwd) || exit 2
seconds=${2:-300}
jobs=${3:-1}
# A hang or running out of memory fails a run of many jobs too, as it
# does a run of one (the jobs' default is to note them and go on).
fork=()
[ "$jobs" -gt 1 ] && fork=(-fork="$jobs" -ignore_timeouts=0 -ignore_ooms=0)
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
  echo "fuzz: $harness for ${seconds}s$([ "$jobs" -gt 1 ] && echo ", $jobs jobs")"
  if UBSAN_OPTIONS=print_stacktrace=1 ASAN_OPTIONS=detect_leaks=1 \
      "$build/fuzz/${harness}_fuzzer" "${fork[@]}" -max_total_time="$seconds" -timeout=10 -max_len="${spec##*:}" \
      -print_final_stats=1 -artifact_prefix="$build/fuzz-artifacts/$harness-" \
      "$corpus" "$seeds/$harness" >"$log" 2>&1; then
    if [ "$jobs" -gt 1 ]; then
      # The jobs print no final stats; the last line of the whole run
      # ("#RUNS: cov: C ft: F corp: N exec/s E ... time: Ts job: J") has the
      # runs of all jobs, and its exec/s is the last job's alone.
      last=$(grep -E '^#[0-9]+: cov: ' "$log" | tail -n 1)
      runs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
      time=$(sed -nE 's/.* time: ([0-9]+)s.*/\1/p' <<<"$last")
      cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' <<<"$last")
      rate="$((runs / (time > 0 ? time : 1) / jobs)) exec/s per job"
    else
      stat() { sed -n "s/^stat::$1:[[:space:]]*//p" "$log"; }
      runs=$(stat number_of_executed_units)
      rate="$(stat average_exec_per_sec) exec/s"
      cov=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -n 1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [^ ]+')
    fi
    echo "fuzz: $harness passed: $runs runs, $rate, $cov"
    passed=$((passed + 1))
  else
    tail -n 40 "$log"
    echo "fuzz: $harness FAILED; the input is in $build/fuzz-artifacts, the log in $log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

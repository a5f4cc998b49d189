#!/bin/bash
# Runs a command, and while it runs prints a line a minute saying how long
# it has been and which of the named suites have not ended yet (a suite has
# ended once tests/tally.sh has written RESULTS/NAME.count), so that a long
# quiet stretch (the emulated JVM, the sanitized JUnit run) shows progress.
#   tools/ticking.sh RESULTS "SUITE ..." COMMAND [ARG ...]
# Exits with the command's status.
set -u
results=$1 suites=$2
shift 2
(
  # The sleep goes with the ticker, so that nothing holds the output open
  # once the command has ended.
  nap=""
  trap 'kill $nap 2>/dev/null; exit 0' TERM
  minutes=0
  while :; do
    sleep "${TICK_SECONDS:-60}" &
    nap=$!
    wait "$nap"
    minutes=$((minutes + 1))
    waiting=""
    for s in $suites; do
      [ -e "$results/$s.count" ] || waiting="$waiting $s"
    done
    echo "   ... ${minutes} min; still running:${waiting:- (finishing)}"
  done
) &
ticker=$!
trap 'kill "$ticker" 2>/dev/null' EXIT
"$@"

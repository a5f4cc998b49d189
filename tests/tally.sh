#!/bin/bash
# The counts behind make test's closing line. Each suite leaves one file in
# RESULTS, NAME.count: "PASSED FAILED LABEL". Tests are counted one by one:
# a ctest test (a GoogleTest case, or one script check), a JUnit test, a
# fuzz harness. A runner that failed without a failing test (a crash, JNI
# warnings, no report at all) counts as one failure of its own. A ctest
# test that skipped itself (its SKIP_RETURN_CODE) counts as neither: it is
# listed in NAME.skipped with the first words of its output, its reason,
# and the summary shows them.
#   tally.sh ctest RESULTS NAME LABEL CTEST_XML [EXCLUDED_TEST]
#   tally.sh junit RESULTS NAME LABEL JUNIT_XML RC
#   tally.sh fuzz RESULTS NAME LABEL LOG RC
#   tally.sh summary RESULTS NAME...   prints the table and "N passed, M failed"
set -uo pipefail
mode=$1 results=$2
shift 2
mkdir -p "$results"

record() {  # NAME LABEL PASSED FAILED RC
  local failed=$4
  [ "$5" -ne 0 ] && [ "$failed" -eq 0 ] && failed=1
  echo "$3 $failed $2" > "$results/$1.count"
}

# The value of attribute $1 on the first <testsuite> of file $2.
suite_attr() {
  tr '\n\t' '  ' <"$2" | grep -o '<testsuite [^>]*>' | head -n 1 | grep -o " $1=\"[0-9]*\"" | grep -o '[0-9]*'
}

case $mode in
  ctest)
    name=$1 label=$2 xml=$3 excluded=${4:-}
    rm -f "$results/$name.skipped"
    if [ ! -f "$xml" ]; then record "$name" "$label" 0 0 1; exit 0; fi
    # One line per test, from its <testcase> to the next.
    cases=$(tr '\n\t' '  ' <"$xml" | sed 's/<testcase /\n<testcase /g' | grep '^<testcase name="' |
      { if [ -n "$excluded" ]; then grep -v "^<testcase name=\"$excluded\""; else cat; fi; })
    passed=0 failed=0
    while read -r case; do
      [ -n "$case" ] || continue
      if grep -q '^<testcase [^>]*status="run"' <<<"$case"; then
        passed=$((passed + 1))
      elif grep -q '^<testcase [^>]*status="notrun".*<skipped message="SKIP_RETURN_CODE=' <<<"$case"; then
        test=$(sed 's/^<testcase name="\([^"]*\)".*/\1/' <<<"$case")
        reason=$(sed -n 's/.*<system-out>\(.*\)<\/system-out>.*/\1/p' <<<"$case" | sed 's/^ *//; s/ *$//' | cut -c 1-400)
        reason=${reason:-(it gave no reason)}
        echo "$test: ${reason#skipped: }" >>"$results/$name.skipped"
      else
        failed=$((failed + 1))
      fi
    done <<<"$cases"
    [ -z "$cases" ] && failed=1
    record "$name" "$label" "$passed" "$failed" 0
    ;;
  junit)
    name=$1 label=$2 xml=$3 rc=$4
    if [ ! -f "$xml" ]; then record "$name" "$label" 0 0 1; exit 0; fi
    tests=$(suite_attr tests "$xml") skipped=$(suite_attr skipped "$xml")
    failures=$(suite_attr failures "$xml") errors=$(suite_attr errors "$xml")
    record "$name" "$label" $((tests - skipped - failures - errors)) $((failures + errors)) "$rc"
    ;;
  fuzz)
    name=$1 label=$2 log=$3 rc=$4
    line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
    if [ -z "$line" ]; then record "$name" "$label" 0 0 1; exit 0; fi
    read -r _ passed _ failed _ <<<"$line"
    record "$name" "$label" "$passed" "$failed" "$rc"
    ;;
  summary)
    total_passed=0 total_failed=0 total_skipped=0
    echo
    printf '%-44s %7s %7s\n' "make test" passed failed
    for name in "$@"; do
      if [ -f "$results/$name.count" ]; then
        read -r passed failed label <"$results/$name.count"
      else
        passed=0 failed=1 label="$name: did not run to its end"
      fi
      printf '%-44s %7d %7d\n' "$label" "$passed" "$failed"
      total_passed=$((total_passed + passed)) total_failed=$((total_failed + failed))
    done
    skips=$(for name in "$@"; do cat "$results/$name.skipped" 2>/dev/null; done)
    if [ -n "$skips" ]; then
      total_skipped=$(wc -l <<<"$skips")
      echo "skipped:"
      sed 's/^/  /' <<<"$skips"
      echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
    else
      echo "total: $total_passed passed, $total_failed failed"
    fi
    [ "$total_failed" -eq 0 ]
    ;;
  *)
    echo "tally.sh: unknown mode $mode" >&2; exit 2 ;;
esac

# Sourced by the scripts beside it, from the project's top folder: quiet package installation with
# one more try, the test command's summary, and the checks that must end in bounded time.

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
# Logs of the scripts (apt's output, each ctest run, the summary); inside the build folders'
# pattern, so git never sees them.
CORVANE_LOGS=${CORVANE_LOGS:-$PWD/build-logs}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# apt-get with its output in $CORVANE_LOGS/apt.log. A failure (a mirror that does not answer, a
# download cut short) is tried once more; a second failure shows that try's output and fails.
apt_get() {
  mkdir -p "$CORVANE_LOGS"
  local log=$CORVANE_LOGS/apt.log try out
  out=$(mktemp)
  for try in 1 2; do
    if DEBIAN_FRONTEND=noninteractive $SUDO apt-get -y -q "$@" > "$out" 2>&1; then
      { echo "== apt-get $* (try $try): ok"; cat "$out"; } >> "$log"
      rm -f "$out"
      return 0
    fi
    { echo "== apt-get $* (try $try): failed"; cat "$out"; } >> "$log"
  done
  echo "apt-get $* failed twice; its output:" >&2
  tail -n 40 "$out" >&2
  echo "(all of it in $log)" >&2
  rm -f "$out"
  return 1
}

# The summary that the test command ends with: a line for each step that ran, and one for each
# part that did not, with why. $CORVANE_SUMMARY names the file; without it nothing is kept.
summary() { [ -z "${CORVANE_SUMMARY:-}" ] || printf '  %s\n' "$*" >> "$CORVANE_SUMMARY"; }
not_run() { [ -z "${CORVANE_SUMMARY:-}" ] || printf 'not run: %s\n' "$*" >> "$CORVANE_SUMMARY"; }
print_summary() {
  [ -n "${CORVANE_SUMMARY:-}" ] && [ -f "$CORVANE_SUMMARY" ] || return 0
  echo
  echo "Summary:"
  grep -v '^not run: ' "$CORVANE_SUMMARY" || true
  if grep -q '^not run: ' "$CORVANE_SUMMARY"; then
    echo "Not run:"
    sed -n 's/^not run: /  /p' "$CORVANE_SUMMARY"
  fi
}

# What a ctest run's output LOG says. The count: "100% tests passed, 0 tests failed out of 575",
# where ctest counts a skipped test as passed and leaves a disabled one out; none when no test ran
# (a test list that could not be read ends ctest before any test starts).
ctest_count() { sed -n 's/.* tests failed out of \([0-9][0-9]*\)$/\1/p' "$1" | tail -n 1; }
# The names ctest lists under the heading HEADING ("The following tests FAILED:", "The following
# tests did not run:"), one a line; with KIND ("Skipped", "Disabled"), only those listed as such.
ctest_listed() {
  awk -v heading="$1" -v kind="${2:-}" '
    $0 == heading { inlist = 1; n = 0; delete names; next }
    inlist && !/^[[:space:]]+[0-9]+ - / { inlist = 0 }
    inlist {
      line = $0
      sub(/^[[:space:]]+[0-9]+ - /, "", line)
      if (kind != "" && substr(line, length(line) - length(kind) - 1) != "(" kind ")") next
      sub(/ \([^()]*\)$/, "", line)
      names[++n] = line
    }
    END { for (i = 1; i <= n; i++) print names[i] }' "$3"
}
ctest_did_not_run() { ctest_listed "The following tests did not run:" "$2" "$1"; }
ctest_failed() { ctest_listed "The following tests FAILED:" "" "$1"; }
# Names from stdin, one a line: how many; and as one line, the first 20 and how many more.
count_lines() { grep -c . || true; }
name_list() {
  awk 'NF { n++; if (n <= 20) printf "%s%s", (n > 1 ? " " : ""), $0 } END { if (n > 20) printf " and %d more", n - 20 }'
}
# The summary's account of a run that passed: COUNT tests, the skipped ones (names on stdin) apart.
passed_line() {
  local count=$1 skipped n
  skipped=$(cat)
  n=$(printf '%s\n' "$skipped" | count_lines)
  if [ "$n" -eq 0 ]; then
    echo "$count tests passed"
  else
    echo "$count tests: $((count - n)) passed, $n skipped: $(printf '%s\n' "$skipped" | name_list)"
  fi
}
# What ctest's output LOG lists as disabled, after a "; ", when anything is.
disabled_note() {
  local names
  names=$(ctest_did_not_run "$1" Disabled)
  [ -z "$names" ] || echo "; $(printf '%s\n' "$names" | count_lines) disabled, not run: $(printf '%s\n' "$names" | name_list)"
}
# The summary's account of a run whose output is LOG, and that passed: its count, skips apart.
passed_summary() { ctest_did_not_run "$1" Skipped | passed_line "$(ctest_count "$1")"; disabled_note "$1"; }
# The summary's account of a run that failed.
failed_line() {
  local log=$1 count names
  count=$(ctest_count "$log")
  if [ -z "$count" ]; then
    echo "FAILED: no test ran (log: $log)"
    return
  fi
  names=$(ctest_failed "$log")
  if [ -z "$names" ]; then
    echo "FAILED: ctest failed, though none of its $count tests did (log: $log)"
  else
    echo "FAILED: $(printf '%s\n' "$names" | count_lines) of $count tests failed: $(printf '%s\n' "$names" | name_list) (log: $log)"
  fi
}
# ctest_into [--shown] LOG DIR [ctest options]: ctest over the build in DIR, its output in LOG
# (and on the terminal, --shown); true only when it passed and ran tests.
ctest_into() {
  local shown=""
  [ "$1" != --shown ] || { shown=1; shift; }
  local log=$1 dir=$2
  shift 2
  if [ -n "$shown" ]; then
    ctest --test-dir "$dir" --no-tests=error --output-on-failure "$@" 2>&1 | tee "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || return 1
  else
    ctest --test-dir "$dir" --no-tests=error --output-on-failure "$@" > "$log" 2>&1 || return 1
  fi
  [ -n "$(ctest_count "$log")" ]
}

# run_ctest STEP DIR [ctest options]: every test of the build in DIR, its output on the terminal;
# the count goes into the summary under STEP, the skipped tests apart. A build with no test fails.
run_ctest() {
  local step=$1 dir=$2 log
  shift 2
  mkdir -p "$CORVANE_LOGS"
  log=$CORVANE_LOGS/ctest-$(basename "$dir").log
  if ctest_into --shown "$log" "$dir" "$@"; then
    summary "$step: $(passed_summary "$log" | paste -sd '' -)"
    return 0
  fi
  summary "$step: $(failed_line "$log")"
  return 1
}

# run_ctest_twice STEP DIR [ctest options]: as run_ctest, but what fails gets one more run (a Wine
# process now and then dies before the program starts, with no output at all): the tests that
# failed, or all of them when the first run ran none (the test programs are listed under Wine when
# ctest starts, and a listing that dies ends ctest before any test starts). A test that fails on
# its own fails both; those that passed only on their second run are named in the summary, so a
# flaky test is seen.
run_ctest_twice() {
  local step=$1 dir=$2 log again count failed names n twice skipped c
  shift 2
  mkdir -p "$CORVANE_LOGS"
  log=$CORVANE_LOGS/ctest-$(basename "$dir").log
  again=$log.again
  rm -f "$again"
  # ctest leaves an earlier run's list of failures in place after a run that fails none, or runs
  # none: the second run must never take it for this run's.
  failed=$dir/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed"
  # The first run's failures stay in its log, to tell a dying Wine process from a flaky test.
  if ctest_into "$log" "$dir" "$@"; then
    tail -n 3 "$log"
    summary "$step: $(passed_summary "$log" | paste -sd '' -)"
    return 0
  fi
  count=$(ctest_count "$log")
  if [ -z "$count" ]; then
    echo "$step: the first run ran no test (log: $log); all of them run once more"
    tail -n 20 "$log"
    if ctest_into --shown "$again" "$dir" "$@"; then
      summary "$step: $(passed_summary "$again" | paste -sd '' -); on a second run of them all, the first having run no test (log: $log)"
      return 0
    fi
    summary "$step: $(failed_line "$again"), on a second run of them all, the first having run no test"
    return 1
  fi
  names=$(ctest_failed "$log")
  if [ ! -s "$failed" ] || [ -z "$names" ]; then
    cat "$log"
    summary "$step: $(failed_line "$log")"
    return 1
  fi
  n=$(printf '%s\n' "$names" | count_lines)
  echo "$step: failed on the first run (log: $log), run once more: $(printf '%s\n' "$names" | name_list)"
  if ctest_into --shown "$again" "$dir" --rerun-failed "$@" && [ "$(ctest_count "$again")" = "$n" ]; then
    # A test skipped on its second run is a skip, not a pass.
    skipped=$(ctest_did_not_run "$log" Skipped; ctest_did_not_run "$again" Skipped)
    names=$(printf '%s\n' "$names" | grep -vxF -f <(printf '%s\n' "$skipped" | grep .) || true)
    summary "$step: $(printf '%s\n' "$skipped" | passed_line "$count")$(disabled_note "$log")${names:+; passed only on their second run: $(printf '%s\n' "$names" | name_list)}"
    return 0
  fi
  twice=$(ctest_failed "$again")
  c=$(ctest_count "$again")
  if [ -n "$twice" ]; then
    summary "$step: FAILED: $(printf '%s\n' "$twice" | count_lines) of $count tests failed on both runs: $(printf '%s\n' "$twice" | name_list) (logs: $log, $again)"
  elif [ -n "$c" ] && [ "$c" != "$n" ]; then
    summary "$step: FAILED: the second run ran $c of the $n tests that failed the first (logs: $log, $again)"
  else
    summary "$step: FAILED: the second run of the $n tests that failed the first: $(failed_line "$again" | sed 's/^FAILED: //')"
  fi
  return 1
}

# check_refusal PROGRAM [SECONDS]: the hardware tool built from stand-ins must say that it refuses
# to run and exit 1, within a few seconds. Should the refusal break, the tool would open its window
# (offscreen here) and wait for a user who never comes; the bound turns that into a failure.
check_refusal() {
  local program=$1 seconds=${2:-10} said rc=0
  local want="corvane: built with stand-in images; refusing to run against real hardware"
  # Its exit status is the point: under set -e a bare failing assignment would end the caller.
  said=$(timeout -k 5 "$seconds" "$program" 2>&1 < /dev/null) || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "the hardware tool built with stand-ins did not end within $seconds s: it did not refuse to start" >&2
    return 1
  fi
  if [ "$rc" -ne 1 ] || [ "$said" != "$want" ]; then
    echo "the hardware tool built with stand-ins did not refuse to start (exit $rc): $said" >&2
    return 1
  fi
  return 0
}

# The clang build folder, as the test command and the fuzz runs both configure it.
configure_clang() {
  CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_CXX_FLAGS="-O1 -g1" -DCORVANE_WERROR=ON \
    -DCORVANE_SANITIZE=ON -DCORVANE_FUZZ=ON > /dev/null
}

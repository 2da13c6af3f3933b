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

# The count of tests in ctest's output: "100% tests passed, 0 tests failed out of 575".
ctest_count() { sed -n 's/.* tests failed out of \([0-9][0-9]*\).*/\1/p' "$1" | tail -n 1; }

# run_ctest STEP DIR [ctest options]: every test of the build in DIR; the count goes into the
# summary under STEP.
run_ctest() {
  local step=$1 dir=$2 log
  shift 2
  mkdir -p "$CORVANE_LOGS"
  log=$CORVANE_LOGS/ctest-$(basename "$dir").log
  if ctest --test-dir "$dir" --output-on-failure "$@" 2>&1 | tee "$log"; then
    summary "$step: $(ctest_count "$log") tests passed"
    return 0
  fi
  summary "$step: FAILED ($(ctest_count "$log") tests; log: $log)"
  return 1
}

# run_ctest_twice STEP DIR [ctest options]: as run_ctest, but the tests that fail get one more run
# (a Wine process now and then dies before the program starts, with no output at all). A test
# that fails on its own fails both; those that passed only on their second run are named in the
# summary, so a flaky test is seen.
run_ctest_twice() {
  local step=$1 dir=$2 log failed names
  shift 2
  mkdir -p "$CORVANE_LOGS"
  log=$CORVANE_LOGS/ctest-$(basename "$dir").log
  # The first run's failures stay in its log, to tell a dying Wine process from a flaky test.
  if ctest --test-dir "$dir" --output-on-failure "$@" > "$log" 2>&1; then
    tail -n 3 "$log"
    summary "$step: $(ctest_count "$log") tests passed"
    return 0
  fi
  failed=$dir/Testing/Temporary/LastTestsFailed.log
  if [ ! -s "$failed" ]; then
    cat "$log"
    summary "$step: FAILED, no test ran (log: $log)"
    return 1
  fi
  names=$(cut -d: -f2- "$failed" | paste -sd' ' -)
  echo "$step: failed on the first run (log: $log), run once more: $names"
  if ctest --test-dir "$dir" --rerun-failed --output-on-failure "$@" 2>&1 | tee "$log.again"; then
    summary "$step: $(ctest_count "$log") tests passed; passed only on their second run: $names"
    return 0
  fi
  summary "$step: FAILED ($(ctest_count "$log") tests; log: $log.again)"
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

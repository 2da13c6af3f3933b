#!/usr/bin/env bash
# The test command's own checks (scripts/lib.sh): the hardware tool's refusal against fakes,
# bounded in time; the ctest steps and their summary lines against the real ctest on stand-in
# build folders (a second run for what failed under Wine, never of an earlier run's list; no step
# passes on no test; skips counted apart); and the scripts' run bits.
#   lib_test.sh CASE
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
case_name=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$top"
export CORVANE_LOGS=$tmp/logs CORVANE_SUMMARY=$tmp/summary
source scripts/lib.sh
failures=0
check() {
  if ! eval "$2"; then
    echo "FAIL: $1"
    failures=$((failures + 1))
  fi
}
program() { printf '#!/usr/bin/env bash\n%s\n' "$2" > "$tmp/$1"; chmod +x "$tmp/$1"; }
# A stand-in build folder for the real ctest: NAME, then the lines of its test file.
project() {
  local dir=$tmp/$1
  shift
  mkdir -p "$dir"
  printf '%s\n' "$@" > "$dir/CTestTestfile.cmake"
}
# The step run as the test command runs it: a plain command under set -e, in a shell of its own.
# Prints "passed" when it passed, else its last line.
step_of() {
  bash -c 'set -euo pipefail; source scripts/lib.sh; "$@"; echo passed' _ "$@" > "$tmp/step-out" 2>&1
  tail -n 1 "$tmp/step-out"
}
twice() { step_of run_ctest_twice "$@"; }
once() { step_of run_ctest "$@"; }
said() { grep -qF -- "$1" "$CORVANE_SUMMARY"; }

case $case_name in
  Refusal)
    refusal="corvane: built with stand-in images; refusing to run against real hardware"
    program refuses "echo '$refusal' >&2; exit 1"
    program hangs "exec sleep 60"
    program starts "exit 0"
    program other "echo 'corvane: something else' >&2; exit 1"
    # As the test command calls it: a plain command under set -e, in a shell of its own.
    refusal_of() {
      bash -c 'set -euo pipefail; source scripts/lib.sh; check_refusal "$@"; echo passed' _ "$@" 2> "$tmp/err" ||
        echo failed
    }
    check "the refusal passes" '[ "$(refusal_of "$tmp/refuses")" = passed ]'
    start=$SECONDS
    check "a tool that waits for ever fails" '[ "$(refusal_of "$tmp/hangs" 1)" = failed ]'
    check "within its bound" '[ $((SECONDS - start)) -lt 10 ]'
    check "and says why" 'grep -q "did not end within 1 s" "$tmp/err"'
    check "a tool that starts fails" '[ "$(refusal_of "$tmp/starts")" = failed ]'
    check "and says why" 'grep -q "did not refuse to start (exit 0)" "$tmp/err"'
    check "another text fails" '[ "$(refusal_of "$tmp/other")" = failed ]'
    ;;
  SecondRun)
    # What fails on the first run gets one more: a test that passes then passes, one that fails
    # again fails the step.
    project two "add_test(steady /bin/true)" \
      "add_test(flaky /bin/sh -c \"test -f '$tmp/flaky-ran' || { touch '$tmp/flaky-ran'; exit 1; }\")"
    check "a test that passes on its second run passes" '[ "$(twice Windows "$tmp/two")" = passed ]'
    check "named in the summary" 'said "  Windows: 2 tests passed; passed only on their second run: flaky"'
    project three "add_test(steady /bin/true)" "add_test(broken /bin/false)" "add_test(other /bin/true)"
    check "a test that fails both runs fails" '[ "$(twice Windows "$tmp/three")" != passed ]'
    check "said in the summary, with the count" 'said "  Windows: FAILED: 1 of 3 tests failed on both runs: broken (logs: "'
    not_run "the 32-bit tests: no privilege"
    print_summary > "$tmp/printed"
    check "what did not run comes last" '[ "$(tail -n 2 "$tmp/printed" | head -n 1)" = "Not run:" ]'
    ;;
  StaleFailureList)
    # ctest leaves the failures of an earlier run in place; a first run that ends before any test
    # (a test list that could not be read) must not have the second run take them for its own.
    project stale "add_test(a /bin/true)" "add_test(b /bin/false)" "include(\"$tmp/stale/listing.cmake\")"
    printf '%s\n' "if(EXISTS \"$tmp/listing-dies\")" "  file(REMOVE \"$tmp/listing-dies\")" \
      "  message(FATAL_ERROR \"the test program could not be listed\")" "endif()" > "$tmp/stale/listing.cmake"
    mkdir -p "$tmp/stale/Testing/Temporary"
    echo "1:a" > "$tmp/stale/Testing/Temporary/LastTestsFailed.log"
    touch "$tmp/listing-dies"
    check "a test that fails, not run before, fails the step" '[ "$(twice Windows "$tmp/stale")" != passed ]'
    check "no line says passed" '! said "passed"'
    check "the whole suite ran again, and b failed there" 'said "  Windows: FAILED: 1 of 2 tests failed: b (log: "'
    check "said why there was a second run" 'said "on a second run of them all, the first having run no test"'
    # Where that whole second run passes, the step passes with its own count.
    project again "add_test(a /bin/true)" "include(\"$tmp/again/listing.cmake\")"
    cp "$tmp/stale/listing.cmake" "$tmp/again/listing.cmake"
    touch "$tmp/listing-dies"
    check "passes on a whole second run" '[ "$(twice Again "$tmp/again")" = passed ]'
    check "with its count" 'said "  Again: 1 tests passed; on a second run of them all, the first having run no test"'
    ;;
  NoTests)
    project none
    check "run_ctest fails on a build with no test" '[ "$(once Once "$tmp/none")" != passed ]'
    check "run_ctest_twice too" '[ "$(twice Twice "$tmp/none")" != passed ]'
    check "said so" 'said "  Once: FAILED: no test ran (log: "'
    check "said so, twice" 'said "  Twice: FAILED: no test ran (log: "'
    check "no line without its count" '! grep -q " tests passed" "$CORVANE_SUMMARY" && ! grep -q ": tests" "$CORVANE_SUMMARY"'
    ;;
  Skips)
    # ctest counts a skipped test as passed: the summary counts it apart, by name.
    project skips "add_test(a /bin/true)" "add_test(b /bin/sh -c \"exit 77\")" \
      "set_tests_properties(b PROPERTIES SKIP_RETURN_CODE 77)" "add_test(c /bin/true)" \
      "set_tests_properties(c PROPERTIES DISABLED TRUE)"
    check "run_ctest passes" '[ "$(once Once "$tmp/skips")" = passed ]'
    check "run_ctest_twice passes" '[ "$(twice Twice "$tmp/skips")" = passed ]'
    check "the skip counted apart" 'said "  Once: 2 tests: 1 passed, 1 skipped: b; 1 disabled, not run: c"'
    check "the skip counted apart, twice" 'said "  Twice: 2 tests: 1 passed, 1 skipped: b; 1 disabled, not run: c"'
    # A test that fails and then skips is a skip, not a test that passed on its second run.
    project late "add_test(a /bin/true)" \
      "add_test(late /bin/sh -c \"test -f '$tmp/late-ran' && exit 77; touch '$tmp/late-ran'; exit 1\")" \
      "set_tests_properties(late PROPERTIES SKIP_RETURN_CODE 77)"
    check "a skip on the second run passes" '[ "$(twice Late "$tmp/late")" = passed ]'
    check "as a skip" 'said "  Late: 2 tests: 1 passed, 1 skipped: late"'
    ;;
  HardwareCheckFindsNoRule)
    # The hardware tool's build check in a tree of fakes whose build has no rule for the
    # stand-ins' generator: it must say so, not end without a word.
    mkdir -p "$tmp/top/scripts" "$tmp/top/build/images" "$tmp/bin"
    cp scripts/hardware-build-check.sh "$tmp/top/scripts/"
    program top/build/images/corvane_images_gen 'mkdir -p "$1"'
    printf '%s\n' '#!/usr/bin/env bash' \
      'if [ "$1" = -S ]; then mkdir -p "$4/images/CMakeFiles/other"; echo "other rules" > "$4/images/CMakeFiles/other/build.make"; fi' \
      > "$tmp/bin/cmake"
    chmod +x "$tmp/bin/cmake"
    PATH="$tmp/bin:$PATH" bash "$tmp/top/scripts/hardware-build-check.sh" "$tmp/hw" > "$tmp/out" 2>&1
    rc=$?
    check "it fails" '[ $rc -ne 0 ]'
    check "and says why" 'grep -q "runs from 0 targets of $tmp/hw/images, not one" "$tmp/out"'
    ;;
  WineStartsBounded)
    # A Wine start can hang (a prefix being made, a broken emulation): each one in the scripts
    # carries a time limit.
    check "every Wine start has a time limit" \
      '! grep -n "wine-run\.sh" scripts/*.sh | grep -vE "^[^:]+:[0-9]+: *#" | grep -v "timeout "'
    ;;
  OneConfigurationOfTheClangFolder)
    # The clang folder is configured in one place; a second line elsewhere drifts from it.
    check "only configure_clang configures build-clang" \
      '! grep -rnE "cmake +-S +[^ ]+ +-B +build-clang" --exclude-dir="build*" --exclude-dir=.git . |
         grep -v "^./scripts/lib.sh:"'
    ;;
  RunBits)
    for f in scripts/*.sh tests/scripts/*.sh; do
      if head -n 1 "$f" | grep -q '^#!'; then
        check "$f has its run bit" '[ -x "$f" ]'
      fi
    done
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
[ "$failures" -eq 0 ] || exit 1
echo "$case_name: ok"

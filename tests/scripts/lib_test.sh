#!/usr/bin/env bash
# The test command's own checks (scripts/lib.sh), against fakes: the hardware tool's refusal,
# bounded in time; a second ctest run for what failed under Wine, named in the summary; and the
# scripts' run bits.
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
    # A ctest whose first run fails one test; the second passes it, or fails it again.
    mkdir -p "$tmp/bin" "$tmp/build/Testing/Temporary"
    cat > "$tmp/bin/ctest" <<'F'
#!/usr/bin/env bash
failed=$(dirname "$0")/../build/Testing/Temporary/LastTestsFailed.log
if [[ " $* " == *" --rerun-failed "* ]]; then
  [ -f "$(dirname "$0")/../flaky" ] || { echo "0% tests passed, 1 tests failed out of 1"; exit 8; }
  echo "100% tests passed, 0 tests failed out of 1"
  exit 0
fi
echo "12:Wine.Flaky" > "$failed"
echo "99% tests passed, 1 tests failed out of 300"
exit 8
F
    chmod +x "$tmp/bin/ctest"
    # As the test command calls it: a plain command under set -e, in a shell of its own.
    twice() {
      PATH="$tmp/bin:$PATH" bash -c 'set -euo pipefail; source scripts/lib.sh; run_ctest_twice "$@"; echo passed' \
        _ Windows "$tmp/build" 2>&1 | tail -n 1
    }
    touch "$tmp/flaky"
    check "a test that passes on its second run passes" '[ "$(twice)" = passed ]'
    check "named in the summary" 'grep -qx "  Windows: 300 tests passed; passed only on their second run: Wine.Flaky" "$CORVANE_SUMMARY"'
    rm "$tmp/flaky"
    check "a test that fails both runs fails" '[ "$(twice)" != passed ]'
    check "said in the summary" 'grep -q "  Windows: FAILED" "$CORVANE_SUMMARY"'
    not_run "the 32-bit tests: no privilege"
    print_summary > "$tmp/printed"
    check "what did not run comes last" '[ "$(tail -n 2 "$tmp/printed" | head -n 1)" = "Not run:" ]'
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

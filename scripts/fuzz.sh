#!/usr/bin/env bash
# Builds the libFuzzer targets in the clang build (build-clang/, configured as scripts/lib.sh says)
# and runs each for a fixed time on a copy
# of its seed corpus kept in the build folder, so the tree is never written. Fails when a target
# finds a crash, a sanitizer report, a leak, a broken check or an input that runs too long.
#
#   bash scripts/fuzz.sh                 every target, 15 s each
#   bash scripts/fuzz.sh 600 nmea        one target for ten minutes
#
# Targets: nmea hexbytes statusreport syncblock findport portkeys. They run side by side. A
# finding is written to build-clang/fuzz-artifacts/<target>/; replay it with
#   build-clang/fuzz/fuzz_<target> <file>
set -euo pipefail
cd "$(dirname "$0")/.."

all=(nmea hexbytes statusreport syncblock findport portkeys)
seconds=${1:-15}
if [ $# -gt 0 ]; then shift; fi
if ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [seconds] [target...]   (targets: ${all[*]})" >&2
  exit 2
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
for t in "${targets[@]}"; do
  if ! [[ " ${all[*]} " == *" $t "* ]]; then
    echo "unknown target '$t' (targets: ${all[*]})" >&2
    exit 2
  fi
done

bash scripts/setup.sh
source scripts/lib.sh
build=build-clang
configure_clang
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
pids=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-artifacts/$t"
  rm -rf "$artifacts"
  mkdir -p "$corpus" "$artifacts"
  # The seeds join what earlier runs found; the seeds themselves stay in the tree.
  cp fuzz/corpus/"$t"/* "$corpus"/
  dict=()
  [ -f "fuzz/dict/$t.dict" ] && dict=("-dict=fuzz/dict/$t.dict")
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -max_len=4096 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" "$corpus" > "$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$t.log")
    echo "fuzz $t: ok, ${runs:-?} runs in ${seconds} s"
    summary "fuzz $t: ${runs:-?} runs in ${seconds} s, no finding"
  else
    failed+=("$t")
    summary "fuzz $t: FAILED (log: $build/fuzz-$t.log)"
    echo "fuzz $t: FAILED (log: $build/fuzz-$t.log)"
    grep -A12 -E "fuzz check failed|ERROR: |SUMMARY: " "$build/fuzz-$t.log" | head -40 || true
    ls "$build/fuzz-artifacts/$t"/ 2>/dev/null | sed "s|^|  input: $build/fuzz-artifacts/$t/|" || true
  fi
done
[ ${#failed[@]} -eq 0 ] || { echo "fuzzing found problems in: ${failed[*]}"; exit 1; }

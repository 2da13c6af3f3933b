#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test (GCC); checks that the hardware
# tool builds and refuses stand-ins; builds the whole tree again with clang, under AddressSanitizer
# and UBSan, fuzz targets included, and runs every test there; then the Windows programs,
# cross-built, with their tests under Wine; then each fuzz target for a short while. Ends with a
# summary: each step with its count of tests, and what did not run, and why.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen
mkdir -p "$CORVANE_LOGS"
export CORVANE_SUMMARY=$CORVANE_LOGS/summary.txt
: > "$CORVANE_SUMMARY"
step="setup"
finish() {
  local rc=$?
  print_summary
  if [ "$rc" -ne 0 ]; then
    echo "FAILED in: $step (exit $rc)"
  else
    echo "All steps passed."
  fi
}
trap finish EXIT

bash scripts/setup.sh
summary "setup: Debian's packages in place (apt's log: $CORVANE_LOGS/apt.log)"

step="the GCC build and its tests (build/)"
# No debug info in these builds: it doubles the compile time on a small machine.
cmake -S . -B build -DCMAKE_CXX_FLAGS="-O2" -DCORVANE_WERROR=ON > /dev/null
cmake --build build -j "$jobs"
run_ctest "GCC build (build/)" build -j "$jobs"

# The hardware tool, built from a folder of stand-ins given as its real images, in a folder of
# its own that nothing ships from: it must link, and refuse to start.
step="the hardware tool from stand-ins (build-hwcheck/)"
bash scripts/hardware-build-check.sh build-hwcheck
check_refusal build-hwcheck/app/corvane
summary "hardware tool from stand-ins (build-hwcheck/): built; refused to start, exit 1"

step="the clang build with AddressSanitizer and UBSan and its tests (build-clang/)"
configure_clang
cmake --build build-clang -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_ctest "clang build with AddressSanitizer and UBSan (build-clang/)" build-clang -j "$jobs"

step="the Windows programs and their tests under Wine"
bash scripts/test-windows.sh

step="the fuzz targets"
bash scripts/fuzz.sh 15

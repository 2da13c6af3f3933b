#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test; then the same under
# AddressSanitizer and UBSan; then the Windows programs, cross-built, with their tests under Wine;
# then each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# No debug info in these builds: it doubles the compile time on a small machine.
cmake -S . -B build -DCMAKE_CXX_FLAGS="-O2" -DCORVANE_WERROR=ON > /dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-asan -DCMAKE_CXX_FLAGS="-O1 -g1" -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=ON \
      -DCORVANE_BUILD_BENCH=OFF > /dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

bash scripts/test-windows.sh
bash scripts/fuzz.sh 15

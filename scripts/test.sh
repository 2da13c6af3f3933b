#!/usr/bin/env bash
# Sets up, builds with warnings as errors and runs every test (GCC); checks that the hardware
# tool builds and refuses stand-ins; builds the whole tree again with clang, under AddressSanitizer
# and UBSan, fuzz targets included, and runs every test there; then the Windows programs,
# cross-built, with their tests under Wine; then each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
export QT_QPA_PLATFORM=offscreen

# No debug info in these builds: it doubles the compile time on a small machine.
cmake -S . -B build -DCMAKE_CXX_FLAGS="-O2" -DCORVANE_WERROR=ON > /dev/null
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The hardware tool, built from a folder of stand-ins given as its real images, in a folder of
# its own that nothing ships from: it must link, and refuse to start.
bash scripts/hardware-build-check.sh build-hwcheck
refusal="corvane: built with stand-in images; refusing to run against real hardware"
set +e
said=$(build-hwcheck/app/corvane 2>&1 < /dev/null)
rc=$?
set -e
if [ "$rc" -ne 1 ] || [ "$said" != "$refusal" ]; then
  echo "the hardware tool built with stand-ins did not refuse to start (exit $rc): $said" >&2
  exit 1
fi
echo "hardware tool with stand-ins: refused to start, exit 1"

CC=clang CXX=clang++ cmake -S . -B build-clang -DCMAKE_CXX_FLAGS="-O1 -g1" -DCORVANE_WERROR=ON -DCORVANE_SANITIZE=ON \
      -DCORVANE_FUZZ=ON > /dev/null
cmake --build build-clang -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-clang --output-on-failure -j "$jobs"

bash scripts/test-windows.sh
bash scripts/fuzz.sh 15

#!/usr/bin/env bash
# The Windows programs, cross-built with MinGW-w64: the 32-bit build as the tool ships, and a
# 64-bit one, each with the hardware tool's build check beside it. The whole suite runs under
# Wine from both builds; where this machine's kernel runs no 32-bit code, the 32-bit programs run
# under qemu's user-mode emulation (scripts/setup-i386.sh), and where that cannot be set up, from
# the 64-bit build alone.
# Needs the Linux build in build/ (its stand-in generator and simulated unit); scripts/test.sh
# makes it first.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
linux=$PWD/build
export CORVANE_WINEPREFIX=${CORVANE_WINEPREFIX:-$PWD/build-wine/prefix}
mkdir -p "$(dirname "$CORVANE_WINEPREFIX")"

bash scripts/setup-i386.sh
cmake --build "$linux" -j "$jobs" --target corvane_images_gen corvane-sim-unit
for arch in i686 x86_64; do
  dir=build-win-$arch
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake -DCMAKE_CXX_FLAGS="-O2" \
        -DCORVANE_WERROR=ON -DCORVANE_IMAGES_GEN="$linux/images/corvane_images_gen" \
        -DCORVANE_LINUX_TOOLS="$linux/tests/win" > /dev/null
  cmake --build "$dir" -j "$jobs"
  bash scripts/hardware-build-check.sh "build-hwcheck-win-$arch" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake
done

runs=(build-win-x86_64)
if /usr/lib/wine/wine --version > /dev/null 2>&1; then
  runs=(build-win-i686 build-win-x86_64)
  # A prefix made while 32-bit programs could not start has no 32-bit system: make it anew.
  for prefix in "$CORVANE_WINEPREFIX" "$CORVANE_WINEPREFIX"-display*; do
    if [ -d "$prefix" ] && [ -f "$prefix/system.reg" ] && [ ! -f "$prefix/drive_c/windows/syswow64/kernel32.dll" ]; then
      echo "test-windows: $prefix has no 32-bit system; making it anew"
      WINEPREFIX=$prefix /usr/lib/wine/wineserver64 -k > /dev/null 2>&1 || true
      rm -rf "$prefix"
    fi
  done
else
  echo "test-windows: this machine runs no 32-bit code, even under emulation; the 32-bit build is built, its tests run from the 64-bit build"
fi
# One Wine server for the whole run, so hundreds of short test processes never meet a server
# that is just shutting down; it goes when the run ends.
bash scripts/wine-run.sh build-win-x86_64/tests/sim/test_sim.exe --gtest_list_tests > /dev/null
WINEPREFIX=$CORVANE_WINEPREFIX /usr/lib/wine/wineserver64 -p > /dev/null 2>&1 || true
trap 'WINEPREFIX=$CORVANE_WINEPREFIX /usr/lib/wine/wineserver64 -k > /dev/null 2>&1 || true' EXIT
# A Wine process now and then dies before the program starts (no output at all); such a test gets
# one more run. A test that fails on its own fails both.
for dir in "${runs[@]}"; do
  echo "test-windows: the tests of $dir"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --repeat until-pass:2
done

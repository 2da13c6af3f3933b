#!/usr/bin/env bash
# The Windows programs, cross-built with MinGW-w64: the 32-bit build as the tool ships, and a
# 64-bit one, each with the hardware tool's build check beside it. The whole suite runs under
# Wine from both builds; where this machine's kernel runs no 32-bit code, the 32-bit programs run
# under qemu's user-mode emulation (scripts/setup-i386.sh). Only where the machine refuses that
# emulation (no privilege) do they run from the 64-bit build alone, and the summary says so; any
# other failure to set it up fails.
# Needs the Linux build in build/ (its stand-in generator and simulated unit); scripts/test.sh
# makes it first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
jobs=$(nproc)
linux=$PWD/build
export CORVANE_WINEPREFIX=${CORVANE_WINEPREFIX:-$PWD/build-wine/prefix}
mkdir -p "$(dirname "$CORVANE_WINEPREFIX")"

set +e
bash scripts/setup-i386.sh
i386=$?
set -e
case $i386 in
  0) runs=(build-win-i686 build-win-x86_64) ;;
  3) runs=(build-win-x86_64)
     not_run "the 32-bit Windows tests (build-win-i686/; built, not run): $(cat "$CORVANE_LOGS/i386-refused")" ;;
  *) echo "test-windows: 32-bit Windows programs cannot be run here (see above)" >&2
     exit 1 ;;
esac

cmake --build "$linux" -j "$jobs" --target corvane_images_gen corvane-sim-unit
for arch in i686 x86_64; do
  dir=build-win-$arch
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake -DCMAKE_CXX_FLAGS="-O2" \
        -DCORVANE_WERROR=ON -DCORVANE_IMAGES_GEN="$linux/images/corvane_images_gen" \
        -DCORVANE_LINUX_TOOLS="$linux/tests/win" > /dev/null
  cmake --build "$dir" -j "$jobs"
  bash scripts/hardware-build-check.sh "build-hwcheck-win-$arch" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake
  summary "hardware tool, Windows $arch, from stand-ins (build-hwcheck-win-$arch/): built"
done

# One Wine server for the whole run, so hundreds of short test processes never meet a server
# that is just shutting down; it goes when the run ends.
# Bounded as every Wine start here, and tried once more, as a Wine start dies now and then.
started=""
for try in 1 2; do
  if timeout -k 10 300 bash scripts/wine-run.sh build-win-x86_64/tests/sim/test_sim.exe --gtest_list_tests > /dev/null; then
    started=1
    break
  fi
  echo "test-windows: Wine did not start a test program (try $try; a try may take 300 s)" >&2
done
[ -n "$started" ] || { echo "test-windows: Wine did not start a test program twice" >&2; exit 1; }
WINEPREFIX=$CORVANE_WINEPREFIX /usr/lib/wine/wineserver64 -p > /dev/null 2>&1 || true
trap 'WINEPREFIX=$CORVANE_WINEPREFIX /usr/lib/wine/wineserver64 -k > /dev/null 2>&1 || true' EXIT
for dir in "${runs[@]}"; do
  echo "test-windows: the tests of $dir"
  run_ctest_twice "Windows tests under Wine ($dir/)" "$dir" -j "$jobs"
done

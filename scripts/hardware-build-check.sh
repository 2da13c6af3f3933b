#!/usr/bin/env bash
# Builds the hardware tool (corvane, or corvane.exe) into the folder DIR from a copy of the
# stand-ins of the Linux build in build/, given as its real images: the check that its entry
# point compiles and links. The stand-ins are recognised for what they are, so the program built
# refuses to start; nothing installs or ships from DIR.
#   hardware-build-check.sh DIR [cmake options, e.g. a toolchain file]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
shift
cmake --build build -j "$(nproc)" --target corvane_images_gen > /dev/null
mkdir -p "$dir/stand-ins"
build/images/corvane_images_gen "$dir/stand-ins"
cmake -S . -B "$dir" -DCMAKE_CXX_FLAGS="-O2" -DCORVANE_WERROR=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
      -DCORVANE_IMAGES_GEN="$PWD/build/images/corvane_images_gen" -DCORVANE_FIRMWARE_DIR="$PWD/$dir/stand-ins" "$@" > /dev/null
cmake --build "$dir" -j "$(nproc)" --target corvane

#!/usr/bin/env bash
# Builds the hardware tool (corvane, or corvane.exe) into the folder DIR from a copy of the
# stand-ins of the Linux build in build/, given as its real images: the check that its entry
# point compiles and links. The stand-ins are recognised for what they are, so the program built
# refuses to start; nothing installs or ships from DIR.
#   hardware-build-check.sh DIR [cmake options, e.g. a toolchain file]
# DIR may be relative to the project's folder or absolute.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p "$1/stand-ins"
dir=$(cd "$1" && pwd)
shift
cmake --build build -j "$(nproc)" --target corvane_images_gen > /dev/null
build/images/corvane_images_gen "$dir/stand-ins"
cmake -S . -B "$dir" -DCMAKE_CXX_FLAGS="-O2" -DCORVANE_WERROR=ON -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF \
      -DCORVANE_IMAGES_GEN="$PWD/build/images/corvane_images_gen" -DCORVANE_FIRMWARE_DIR="$dir/stand-ins" "$@" > /dev/null
# Both image sets are built here, and both read the stand-ins: their generator must be driven by one
# target alone, or two targets built side by side could run it at once.
# None found is an answer too: grep's failure must not end the script before it is said.
rules=$({ grep -l "Generating stand-in firmware images" "$dir"/images/CMakeFiles/*/build.make 2> /dev/null || true; } | wc -l)
if [ "$rules" -ne 1 ]; then
  echo "hardware-build-check: the stand-ins' generator runs from $rules targets of $dir/images, not one" >&2
  exit 1
fi
cmake --build "$dir" -j "$(nproc)" --target corvane

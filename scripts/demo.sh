#!/usr/bin/env bash
# Sets up, builds and runs the demo: the window and the whole upgrade against a simulated Tovrel
# and GNSS module behind a pty. Headless where there is no display; options pass through.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# The hardware tool builds in build-hw; its real-image folder never stays in this cache.
cmake -S . -B build -DCMAKE_CXX_FLAGS="-O2" -DCORVANE_WERROR=ON -DCORVANE_FIRMWARE_DIR= > /dev/null
cmake --build build --target corvane-demo -j "$(nproc)"
exec build/app/corvane-demo "$@"

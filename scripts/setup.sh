#!/usr/bin/env bash
# Installs, from Debian's packages, what the build and the tests need. Safe to run again. apt's
# own output goes to build-logs/apt.log, and to the terminal only when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
packages=(build-essential cmake pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev
          qt6-base-dev libgl1-mesa-dev libudev-dev libxcb1-dev clang libclang-rt-14-dev
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine64 xvfb openbox xdotool)
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} packages (log: $CORVANE_LOGS/apt.log)"
  apt_get update
  apt_get install --no-install-recommends "${missing[@]}"
fi

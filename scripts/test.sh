#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds and runs
# them again with AddressSanitizer and UndefinedBehaviorSanitizer. Tests use
# private temporary state roots and private tmux servers, never the user's.
# TIDERUN_SKIP_SANITIZERS=1 skips the second pass.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/setup.sh

jobs=$(nproc)
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ninja -C build bench  # benchmarks run on demand, but always build
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)

if [ "${TIDERUN_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== again with AddressSanitizer and UndefinedBehaviorSanitizer"
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTIDERUN_SANITIZE=ON -DTIDERUN_BENCH=OFF
  (cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs" --timeout 600)
fi

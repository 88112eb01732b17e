#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; then builds and runs
# them again with AddressSanitizer and UndefinedBehaviorSanitizer. Tests use
# private temporary state roots and private tmux servers, never the user's.
# TIDERUN_SKIP_SANITIZERS=1 skips the second pass. Then the concurrent parts'
# tests run under ThreadSanitizer (TIDERUN_SKIP_TSAN=1 skips), every fuzz
# target runs briefly over its seeds (TIDERUN_FUZZ_SECONDS each, default 3;
# TIDERUN_SKIP_FUZZ=1 skips; scripts/fuzz.sh runs them longer), and the static
# checks run last (scripts/lint.sh; TIDERUN_SKIP_LINT=1 skips).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
# Each step's wall time, printed as it ends and once more at the close, shows
# where a run's time goes.
timings=()
step_start=$SECONDS
took() {
  timings+=("$(printf '%-34s %5d s' "$1" $((SECONDS - step_start)))")
  echo "-- $1 took $((SECONDS - step_start)) s"
  step_start=$SECONDS
}
scripts/setup.sh
took "set-up"

jobs=$(nproc)
# ccache hashes paths relative to this checkout, so a fresh clone of the same
# sources reuses what an earlier one compiled on this machine.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
# Units built on precompiled headers are cached only with this sloppiness.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# Line tables are all the debug information a test run needs.
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDERUN_LINE_TABLES=ON
took "build"
# Benchmarks run on demand (bench/run builds them); TIDERUN_BUILD_BENCH=1
# builds them here too.
if [ "${TIDERUN_BUILD_BENCH:-0}" = "1" ]; then ninja -C build bench; fi
(cd build && ctest --output-on-failure -j "$jobs" --timeout 300)
took "tests"

if [ "${TIDERUN_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== again with AddressSanitizer and UndefinedBehaviorSanitizer"
  scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTIDERUN_SANITIZE=ON -DTIDERUN_BENCH=OFF \
    -DTIDERUN_LINE_TABLES=ON
  took "sanitizer build"
  # TIDERUN_SOAK_SLOW: the soak tests' quick versions shrink further.
  (cd build-asan && TIDERUN_SOAK_SLOW=1 ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
     LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp" \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     ctest --output-on-failure -j "$jobs" --timeout 600)
  took "sanitizer tests"
fi

if [ "${TIDERUN_SKIP_TSAN:-0}" != "1" ]; then
  echo "== the concurrent parts again with ThreadSanitizer"
  # Only the test binaries of the concurrent parts are built: the local API
  # server with its connection threads and the cancellation it relies on, the
  # session service, streams and their subscribers, the relay supervisor
  # with leases, sealing and approvals, and the relay server (its io threads,
  # connection strands and hub; the relay program it spawns is built with
  # ThreadSanitizer too and fails its test on a report).
  tsan_tests=(host/api/api_test host/session/session_test host/session/session_remote_test
    host/stream/stream_test host/remote/remote_test relay/relay_test)
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIDERUN_TSAN=ON \
    -DTIDERUN_BENCH=OFF -DTIDERUN_LINE_TABLES=ON "${launcher[@]}" >/dev/null
  ninja -C build-tsan "${tsan_tests[@]}"
  took "thread-sanitizer build"
  for t in "${tsan_tests[@]}"; do
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/$t" --gtest_brief=1
  done
  took "thread-sanitizer tests"
fi

if [ "${TIDERUN_SKIP_FUZZ:-0}" != "1" ]; then
  echo "== every fuzz target briefly over its seeds"
  scripts/fuzz.sh "${TIDERUN_FUZZ_SECONDS:-3}"
  took "fuzz build and smoke runs"
fi
if [ "${TIDERUN_SKIP_LINT:-0}" != "1" ]; then
  echo "== static checks"
  scripts/check_layers.sh
  # The fuzz build compiles much of our code with clang, whose thread-safety
  # analysis every clang compile runs; clang-tidy parses the rest.
  lint_args=()
  [ -f build-fuzz/build.ninja ] && lint_args=(--skip-built-in build-fuzz)
  scripts/lint.sh "${lint_args[@]}"
  took "static checks"
fi
echo "== time per step"
printf '%s\n' "${timings[@]}"
# The CPU time of every finished child (compilers, tests), so a regression
# shows even on a machine with more cores.
# `times` must run in this shell: in a command substitution it would report
# the subshell's children, none.
times_file=$(mktemp)
times >"$times_file"
cpu=$(awk 'NR == 2 { t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%.1f", t / 60 }' "$times_file")
rm -f "$times_file"
echo "total: $SECONDS s, $cpu CPU-minutes"

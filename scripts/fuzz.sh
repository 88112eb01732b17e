#!/usr/bin/env bash
# Builds the fuzz targets (clang 16 with libc++ and libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for the given
# number of seconds (default 60) over its committed seeds plus a working corpus
# in build-fuzz/corpus/. Stops at the first target that finds a crash, a leak or
# a time-out; the input is left in build-fuzz/artifacts/. A file given after
# the seconds runs just that target: scripts/fuzz.sh 600 control_fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds="${1:-60}"
only="${2:-}"
dir=build-fuzz

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DTIDERUN_LINE_TABLES=ON -DTIDERUN_FUZZ=ON -DTIDERUN_TESTS=OFF -DTIDERUN_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C "$dir" fuzz

# Files the targets write go to memory, not to disk.
scratch=$(mktemp -d "${TMPDIR:-/dev/shm}/tiderun-fuzz.XXXXXX" 2>/dev/null || mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$dir/artifacts"
printf '%-22s %12s %10s %8s\n' target executions exec/s corpus
for seeds in fuzz/corpus/*/; do
  name=$(basename "$seeds")
  [ -n "$only" ] && [ "$name" != "$only" ] && continue
  work="$dir/corpus/$name"
  mkdir -p "$work"
  log="$dir/artifacts/$name.log"
  if ! TMPDIR="$scratch" "$dir/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -max_len=65536 -print_final_stats=1 -artifact_prefix="$dir/artifacts/$name-" \
       "$work" "$seeds" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz target $name failed; its input is in $dir/artifacts/" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
  files=$(find "$work" -type f | wc -l)
  printf '%-22s %12s %10s %8s\n' "$name" "${runs:-?}" "${speed:-?}" "$files"
done

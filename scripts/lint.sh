#!/usr/bin/env bash
# Static checks, no code generation:
#  - clang-tidy 16 over the programs' sources (tests aside), with clang's
#    thread-safety analysis (every GUARDED_BY member read or written without
#    its mutex fails) and the few checks in .clang-tidy, all as errors. The
#    compile commands come from a clang++-16/libc++ configuration in
#    build-lint/. With `--skip-built-in DIR` they come from the clang build in
#    DIR (the fuzz build) instead, and the sources that build compiles are left
#    out: every clang compile of our code runs the same analysis, so the test
#    command checks those there and parses only the rest here.
#  - A file reading a guarded member without its lock must fail the same
#    analysis, so the step cannot pass by checking nothing.
#  - clang-format 16 over the lines the last commit changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
dir=build-lint
built_in=""
if [ "${1:-}" = "--skip-built-in" ]; then
  built_in="$2"
fi

if [ -n "$built_in" ]; then
  # The clang build's own compile commands cover every program source.
  dir="$built_in"
else
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
    -DTIDERUN_LIBCXX=ON -DTIDERUN_BENCH=OFF >/dev/null
fi

# Only thread-safety warnings from the compiler itself; the rest come from
# .clang-tidy's checks.
tidy_args=(--quiet --extra-arg=-Wno-everything --extra-arg=-Wthread-safety)

# The programs' own sources; tests, test servers and test helpers aside.
mapfile -t files < <(git ls-files 'base/*.cpp' 'proto/*.cpp' 'host/*.cpp' 'relay/*.cpp' 'device/*.cpp' 'kit/*.cpp' |
  grep -v -e '_test\.cpp$' -e '_testing\.cpp$' -e 'test_server\.cpp$')
if [ -n "$built_in" ]; then
  compiled=$(ninja -C "$built_in" -t commands fuzz | grep -oE " -c $root/[^ ]+" | sed "s# -c $root/##" | sort -u)
  mapfile -t files < <(printf '%s\n' "${files[@]}" | grep -vxF -f <(printf '%s\n' "$compiled"))
fi
echo "clang-tidy over ${#files[@]} files"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! printf '%s\n' "${files[@]}" |
    xargs -P "$(nproc)" -n 4 clang-tidy-16 -p "$dir" "${tidy_args[@]}" >"$log" 2>&1; then
  grep -v -e '^[0-9]* warnings\? generated' -e '^Suppressed' -e '^Use -header-filter' "$log" >&2
  echo "clang-tidy found problems" >&2
  exit 1
fi

fixture=scripts/lint/unguarded_read.cpp
if clang-tidy-16 "${tidy_args[@]}" "$fixture" -- -std=c++2b -stdlib=libc++ -I"$root" \
    >"$log" 2>&1 || ! grep -q "requires holding mutex" "$log"; then
  cat "$log" >&2
  echo "$fixture passed the thread-safety analysis: the analysis is not running" >&2
  exit 1
fi

# clang-format on what the last commit changed (and anything not committed).
# A merge's first-parent diff is a whole branch of other commits: it has no
# lines of its own to check.
if git rev-parse -q --verify HEAD~1 >/dev/null && ! git rev-parse -q --verify HEAD^2 >/dev/null; then
  diff=$(git clang-format-16 --diff HEAD~1 -- || true)
  if [ -n "$diff" ] && ! grep -q -e '^no modified files' -e '^clang-format did not modify' <<<"$diff"; then
    echo "$diff" >&2
    echo "clang-format: the lines above differ from .clang-format's style (git clang-format-16 HEAD~1)" >&2
    exit 1
  fi
fi
echo "lint: clean"

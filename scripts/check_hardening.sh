#!/usr/bin/env bash
# Checks that the programs given are position-independent executables with
# read-only relocations bound at start-up (full RELRO). Run by ctest.
set -euo pipefail
status=0
for program in "$@"; do
  header=$(readelf -h "$program")
  dynamic=$(readelf -d "$program")
  segments=$(readelf -l "$program")
  grep -q 'Type:[[:space:]]*DYN' <<<"$header" || { echo "$program: not position-independent"; status=1; }
  grep -q 'GNU_RELRO' <<<"$segments" || { echo "$program: no RELRO segment"; status=1; }
  grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || { echo "$program: symbols are not bound at start-up"; status=1; }
done
[ "$status" -eq 0 ] && echo "$# programs hardened"
exit "$status"

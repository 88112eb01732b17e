#!/usr/bin/env bash
# Checks that every folder includes only the layers below it, as
# docs/ARCHITECTURE.md draws them. Test code may also use testing/, and the
# relay's tests talk to it through the device's transport. e2e/, fuzz/ and
# bench/ may include anything. Prints each include that points the wrong way.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A allowed=(
  [base]="base"
  [proto]="base proto"
  [host]="base proto host"
  [kit]="base proto kit"
  [relay]="base relay"
  [device]="base proto device"
  [app]="base proto kit app"
  [testing]="base proto testing"
)
declare -A test_extra=(
  [relay]="device testing"
)

is_test() {
  case "$1" in
    *_test.cpp | *_testing.h | *_testing.cpp | *test_server.* | *_test_main.cpp | *test_support.h | */bench/*) return 0 ;;
  esac
  return 1
}

bad=0
while IFS= read -r file; do
  layer=${file%%/*}
  [ -n "${allowed[$layer]:-}" ] || continue
  ok=" ${allowed[$layer]} "
  if is_test "$file"; then ok="$ok testing ${test_extra[$layer]:-} "; fi
  while IFS= read -r line; do
    target=${line#*\"}
    target=${target%%/*}
    case "$ok" in
      *" $target "*) ;;
      *) echo "$file: includes \"${line#*\"} ($layer may not include $target/)"; bad=1 ;;
    esac
  done < <(grep -E '^#include "[a-z0-9_]+/' "$file" || true)
done < <(git ls-files '*.cpp' '*.h')

if [ "$bad" -ne 0 ]; then
  echo "includes point up the layers: see docs/ARCHITECTURE.md" >&2
  exit 1
fi
echo "every include points down the layers"

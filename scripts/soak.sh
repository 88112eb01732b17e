#!/usr/bin/env bash
# The soak and fault runs at their full counts (ctest runs a quick version of
# each): the relay killed and restarted 100 times under a connected daemon and
# two phones, a phone that stops reading during a 30 MB flood, the private
# tmux server killed under live streams, 200 local clients mixing every
# method for a minute, 1,000 SIGKILLs of the daemon during renames and
# creates, and a full disk under the state root. Prints each scenario's
# figures; exits non-zero when any scenario fails. Any TIDERUN_SOAK_* set in
# the environment wins (see e2e/soak/soak.h). Takes about 20 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${TIDERUN_SOAK_BUILD_DIR:-build}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C "$build" -j "$(nproc)" soak_relay_test soak_local_test soak_fault_test

export TIDERUN_SOAK_RESTARTS=${TIDERUN_SOAK_RESTARTS:-100}
export TIDERUN_SOAK_RETRY_MS=${TIDERUN_SOAK_RETRY_MS:-10}
export TIDERUN_SOAK_FLOOD_LINES=${TIDERUN_SOAK_FLOOD_LINES:-300000}
export TIDERUN_SOAK_CLIENTS=${TIDERUN_SOAK_CLIENTS:-200}
export TIDERUN_SOAK_SECONDS=${TIDERUN_SOAK_SECONDS:-60}
export TIDERUN_SOAK_KILLS=${TIDERUN_SOAK_KILLS:-1000}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
for t in soak_relay_test soak_local_test soak_fault_test; do
  echo "== $t"
  start=$(date +%s)
  if ! "$build/e2e/soak/$t" >"$out/$t.log" 2>&1; then
    status=1
    grep -v '\[termdiag\]' "$out/$t.log" | grep -A8 -E 'Failure|FAILED' | head -80 || true
  fi
  grep -E '^\[( +OK|  FAILED  ) \]' "$out/$t.log" || true
  echo "   ($(($(date +%s) - start)) s)"
done
echo "== figures"
grep -h '^\[soak\]' "$out"/*.log || true
exit $status

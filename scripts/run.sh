#!/usr/bin/env bash
# Installs what is missing and builds. With a display, runs the tray app from
# its bundle directory (build/Tiderun.app), which starts the daemon it carries
# and keeps it running; without one, runs the daemon alone in the foreground
# on this user's state root. Ctrl-C stops either.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ -n "${DISPLAY:-}" ]]; then
  exec build/Tiderun.app/Contents/MacOS/tiderun-app "$@"
fi
exec build/host/TiderunHost "$@"

#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon in the foreground on
# this user's state root. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec build/host/TiderunHost "$@"

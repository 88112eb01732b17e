#!/usr/bin/env bash
# Screenshots of every page of the web viewer at 390x844, light and dark,
# taken by the browser test against the real relay, daemon and tmux:
#   scripts/web_screenshots.sh [OUTDIR]   (default build/web-screenshots)
# Needs a configured build directory (scripts/build.sh) and scripts/setup.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build/web-screenshots}")
ninja -C build tiderun-relay TiderunHost web_viewer_test
rm -rf "$out"
TIDERUN_WEB_SCREENSHOTS="$out" build/e2e/web_viewer_test
ls "$out"

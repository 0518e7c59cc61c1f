#!/usr/bin/env bash
# Live window figures (auto-follow gap, cue start, opening 30 tiles); needs
# the virtual outputs that tools/run-benchmarks starts.
set -euo pipefail
build=${1:-build-bench}
exec "$build/window_live_bench" "${WINDOW_LIVE_RUNS:-20}"

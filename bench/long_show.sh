#!/usr/bin/env bash
# The show engine's long runs: a 30-minute scripted show on a quiet machine,
# then a 30-minute looping cue (with aplay as the control) while a full
# from-scratch build of the project runs beside it. About 70 minutes, so only
# on request: VANTREL_LONG_BENCH=1 make bench.
set -euo pipefail
build=${1:-build-bench}
minutes=${LONG_SHOW_MINUTES:-30}
if [[ "${VANTREL_LONG_BENCH:-0}" != 1 ]]; then
  echo "long_show: skipped (set VANTREL_LONG_BENCH=1 for the two ${minutes}-minute runs)"
  exit 0
fi
root=$(cd "$(dirname "$0")/.." && pwd)
"$build/long_show" show "$minutes"

# The build beside: the sanitizer tree from scratch, without ccache, started
# again whenever it finishes before the loop run does.
scratch=$(mktemp -d /tmp/vantrel-beside.XXXXXX)
(
  while :; do
    rm -rf "$scratch/tree"
    CCACHE_DISABLE=1 cmake -S "$root" -B "$scratch/tree" -DCMAKE_BUILD_TYPE=Debug -DVANTREL_SANITIZE=ON >/dev/null
    CCACHE_DISABLE=1 cmake --build "$scratch/tree" -j"$(nproc)" >/dev/null 2>&1 || true
  done
) &
builder=$!
# Parent first (stopped, so it starts nothing new), then its children.
killtree() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(ps -o pid= --ppid "$1"); do killtree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}
trap 'killtree $builder; wait 2>/dev/null; rm -rf "$scratch"' EXIT
sleep 20  # the build is compiling before the recording starts
"$build/long_show" loop "$minutes"

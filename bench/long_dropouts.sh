#!/usr/bin/env bash
# Dropouts of a looping cue over a long recording, on PulseAudio and on
# PipeWire at once (each in its own private sandbox), the loop on a sink route
# and on house_speakers, aplay at a 50 ms buffer as the control, while a full
# from-scratch build of the project (make -j$(nproc), no ccache, in a temp
# clone) runs beside it and is started again whenever it finishes. Ends with
# the thread classes of the servers and the engine and, on PipeWire, the
# graph's xrun counters.
#   bench/long_dropouts.sh [BUILD_DIR] [MINUTES]   (defaults: build-release 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-release}" && pwd)
minutes=${2:-30}
work=$(mktemp -d /tmp/vantrel-dropouts.XXXXXX)
git clone -q "$root" "$work/clone"

killtree() {
  local child
  kill -STOP "$1" 2>/dev/null || return 0
  for child in $(ps -o pid= --ppid "$1"); do killtree "$child"; done
  kill -KILL "$1" 2>/dev/null || true
}
pids=()
cleanup() {
  for p in "${pids[@]}"; do killtree "$p"; done
  wait 2>/dev/null || true
  "$root/tools/audio-sandbox" stop "$work/pa" >/dev/null 2>&1 || true
  "$root/tools/audio-sandbox-pipewire" stop "$work/pw" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

(
  while :; do
    rm -rf "$work/tree"
    CCACHE_DISABLE=1 cmake -S "$work/clone" -B "$work/tree" -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug \
      -DVANTREL_SANITIZE=ON >/dev/null 2>&1
    CCACHE_DISABLE=1 make -C "$work/tree" -j"$(nproc)" >/dev/null 2>&1 || true
    echo "beside: one full build done $(date -u +%H:%M:%S)" >&2
  done
) &
pids+=($!)

mkdir -p "$work/pa" "$work/pw"
pa_env=$("$root/tools/audio-sandbox" start "$work/pa")
pw_env=$("$root/tools/audio-sandbox-pipewire" start "$work/pw")
sleep 20  # the build is compiling before the recordings start
echo "start $(date -u +%H:%M:%S) UTC, load $(cut -d' ' -f1-3 /proc/loadavg)"
(eval "$pa_env"; "$build/long_show" loops "$minutes" > "$work/pa.txt" 2>&1) &
pa=$!
(eval "$pw_env"; "$build/long_show" loops "$minutes" > "$work/pw.txt" 2>&1) &
pw=$!
# The graph's own account of the run: pw-top (it draws only on a terminal)
# shows every node's xruns, the drivers' (the sinks: a cycle the graph did not
# complete) and each stream's (it started but did not finish in its cycle).
(eval "$pw_env"; TERM=xterm exec script -qfc "stty cols 200 rows 60; exec pw-top" "$work/pw-top.raw") \
  >/dev/null 2>&1 &
pids+=($!)
# Who runs real-time: the servers' threads and the engine's.
threads() {  # label dir
  local p servers
  servers=" $(cat "$2"/*.pid "$2"/runtime/pulse/pid 2>/dev/null | sort -u | tr '\n' ' ' || true) "
  echo "== threads, $1"
  for p in $servers $(pgrep -f "$build/long_show loops" || true); do
    if [[ "$servers" == *" $p "* ]] ||
       tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null | grep -qx "VANTREL_AUDIO_DIR=$2"; then
      ps -L -o pid=,tid=,cls=,rtprio=,ni=,comm= -p "$p"
    fi
  done
}
sleep 30
{ threads PulseAudio "$work/pa"; threads PipeWire "$work/pw"; } > "$work/threads.txt" 2>&1 || true
while kill -0 $pa 2>/dev/null || kill -0 $pw 2>/dev/null; do
  sleep 60
  echo "load $(date -u +%H:%M) $(cut -d' ' -f1-3 /proc/loadavg)"
  # The last screen with the engine's streams on it, before they close.
  sed 's/\x1b\[[0-9;?]*[a-zA-Z]/\n/g' "$work/pw-top.raw" 2>/dev/null | tr -s '\n' | grep -v '^[[:space:]]*$' |
    awk '/QUANT/ { if (keep) last = screen; screen = ""; keep = 0 } { screen = screen $0 "\n" } /^R .*[+] Vantrel/ { keep = 1 }
         END { if (keep) last = screen; printf "%s", last }' > "$work/pw-top.txt.new" &&
    [[ -s "$work/pw-top.txt.new" ]] && mv "$work/pw-top.txt.new" "$work/pw-top.txt"
done
wait $pa || true
wait $pw || true
echo "end $(date -u +%H:%M:%S) UTC"
echo "== PulseAudio"; cat "$work/pa.txt"
echo "== PipeWire"; cat "$work/pw.txt"
cat "$work/threads.txt"
echo "== pw-top, PipeWire, last screen with the engine's streams (ERR: xruns)"; cat "$work/pw-top.txt" 2>/dev/null

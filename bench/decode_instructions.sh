#!/usr/bin/env bash
# Instructions (callgrind) of the thorough probe against a bare libsndfile
# read loop on the same 60-second stereo files: a ratio that the machine's
# load does not move.
#   bash bench/decode_instructions.sh BUILD_DIR
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/decode_once"
[[ -x "$bin" ]] || bin="$here/../$build/decode_once"
[[ -x "$bin" ]] || { echo "decode_instructions: no decode_once in $build" >&2; exit 1; }
command -v valgrind >/dev/null || { echo "decode_instructions: valgrind is not installed; skipped"; exit 0; }
work=$(mktemp -d /tmp/vantrel-decode-count.XXXXXX)
trap 'rm -rf "$work"' EXIT
sox -D -n -r 44100 -c 2 -b 16 "$work/s.wav" synth 60 sine 440 vol 0.5
lame --quiet -b 192 "$work/s.wav" "$work/s.mp3"
oggenc --quiet -q 6 "$work/s.wav" -o "$work/s.ogg"
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null "$bin" "$1" "$2" 2>&1 >/dev/null |
    awk '/refs:/ {gsub(",", "", $NF); print $NF}'
}
echo "| file | probe instructions | bare loop instructions | probe throughput vs bare |"
echo "|---|---|---|---|"
for f in wav mp3 ogg; do
  probe=$(count probe "$work/s.$f")
  bare=$(count bare "$work/s.$f")
  python3 -c "import sys; p, b = int(sys.argv[2]), int(sys.argv[3]); print(f'| {sys.argv[1]} | {p:,} | {b:,} | {b / p:.3f}x |')" "$f" "$probe" "$bare"
done

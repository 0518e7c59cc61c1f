#!/usr/bin/env bash
# Side-by-side figures for the playback engine, in one run on the virtual
# outputs: bench_audio (engine and its in-process references) plus the
# external peers sox (decoding) and aplay (CPU of plain playback).
#
#   eval "$(tools/audio-sandbox start /tmp/some-dir)"
#   bash bench/audio_compare.sh BUILD_DIR
set -euo pipefail
build=${1:-build-bench}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench_audio"
[[ -x "$bin" ]] || bin="$here/../$build/bench_audio"
[[ -x "$bin" ]] || { echo "audio_compare: no bench_audio in $build" >&2; exit 1; }
export JACK_NO_START_SERVER=1
work=$(mktemp -d /tmp/vantrel-audio-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# Peers on the same kind of files the engine benchmark makes.
sox -D -n -r 44100 -c 2 -b 16 "$work/long.wav" synth 600 sine 440 vol 0.5
lame --quiet -b 192 "$work/long.wav" "$work/long.mp3"
oggenc --quiet -q 6 "$work/long.wav" -o "$work/long.ogg"
sox -D -n -r 44100 -c 2 -b 16 "$work/cue30.wav" synth 30 sine 1000 vol 0.5

cpu_of() {  # user+system seconds of a command
  /usr/bin/time -f "%U %S" -o "$work/time.txt" "$@" >/dev/null 2>&1
  awk '{print $1 + $2}' "$work/time.txt"
}
for f in wav mp3 ogg; do
  best=""
  for _ in 1 2 3; do
    t=$(cpu_of sox "$work/long.$f" -n)
    best=$(python3 -c "import sys; a=[float(x) for x in sys.argv[1:] if x]; print(min(a))" $t $best)
  done
  echo "sox_$f $best" >> "$work/peers.txt"
done
echo "aplay_cpu_per_minute $(python3 -c "print($(cpu_of aplay -q -D house_speakers "$work/cue30.wav") * 2)")" >> "$work/peers.txt"
# aplay with the engine's 50 ms output buffer: the period size, not the
# player, decides most of the CPU through ALSA's pulse plugin.
echo "aplay50_cpu_per_minute $(python3 -c "print($(cpu_of aplay -q --buffer-time=50000 -D house_speakers "$work/cue30.wav") * 2)")" >> "$work/peers.txt"

# Interleaving the repetitions spreads the machine's load drift over engine
# and reference alike.
"$bin" --benchmark_enable_random_interleaving=true --benchmark_format=json --benchmark_out="$work/engine.json" --benchmark_out_format=json >/dev/null 2>"$work/stderr.txt" ||
  { tail -20 "$work/stderr.txt" >&2; exit 1; }

python3 - "$work/engine.json" "$work/peers.txt" <<'PY'
import json, sys
runs = json.load(open(sys.argv[1]))["benchmarks"]
peers = dict(line.split() for line in open(sys.argv[2]))
def median(name, field="real_time"):
    for r in runs:
        if r.get("run_name") == name and r.get("aggregate_name") == "median":
            return r[field]
    for r in runs:
        if r.get("run_name", r["name"]) == name:
            return r[field]
    raise KeyError(name)
bare = median("BM_BareStreamStart/iterations:15/repeats:3/real_time")
print("| measure | figure | reference | ratio |")
print("|---|---|---|---|")
for i, f in enumerate(["wav", "mp3", "ogg"]):
    t = median(f"BM_PlayStart/{i}/iterations:15/repeats:3/real_time")
    print(f"| `play()` start, {f} (median) | {t:.1f} ms | bare stream open+start {bare:.1f} ms | {t / bare:.2f}x |")
for i, f in enumerate(["wav", "mp3", "ogg"]):
    t = median(f"BM_PlayStartPreRolled/{i}/iterations:15/repeats:3/real_time") / 1000
    print(f"| `play()` start, {f}, pre-rolled, stream open (median) | {t:.3f} ms | bare stream open+start {bare:.1f} ms | {t / bare:.3f}x |")
for i, f in enumerate(["wav", "mp3", "ogg"]):
    ours = median(f"BM_ValidateMedia/{i}/iterations:2/repeats:5", "cpu_time") / 1000
    raw = median(f"BM_BareSfRead/{i}/iterations:2/repeats:5", "cpu_time") / 1000
    sox = float(peers[f"sox_{f}"])
    print(f"| `validate_media`, 10 min stereo {f} (CPU) | {ours:.2f} s | bare `sf_readf_float` {raw:.2f} s; `sox FILE -n` {sox:.2f} s | {raw / ours:.2f}x of bare throughput; {sox / ours:.2f}x of sox |")
bare_cpu = next(r["cpu_seconds_per_minute"] for r in runs if r["name"].startswith("BM_BareStreamCpuPerMinute"))
for r in runs:
    if r["name"].startswith("BM_EngineCpuPerMinute/0"):
        cpu = r["cpu_seconds_per_minute"]
        print(f"| CPU per minute, stream open and idle | {cpu:.2f} s | bare PortAudio stream, same settings, silence {bare_cpu:.2f} s | {cpu / bare_cpu:.2f}x |")
    if r["name"].startswith("BM_EngineCpuPerMinute/1"):
        cpu = r["cpu_seconds_per_minute"]
        aplay = float(peers["aplay_cpu_per_minute"])
        aplay50 = float(peers["aplay50_cpu_per_minute"])
        print(f"| CPU per minute of playback | {cpu:.2f} s | `aplay -D house_speakers` {aplay:.2f} s | {cpu / aplay:.2f}x |")
        print(f"| (same) | | `aplay --buffer-time=50000` {aplay50:.2f} s | {cpu / aplay50:.2f}x |")
        print(f"| (same) | | bare PortAudio stream, same settings, silence {bare_cpu:.2f} s | {cpu / bare_cpu:.2f}x |")
    if r["name"].startswith("BM_PlaybackRssGrowth"):
        print(f"| RSS growth, 60-minute file played for 60 s | {r['rss_growth_kib']:.0f} KiB | limit 1024 KiB | |")
    if r["name"].startswith("BM_CueChangeGap"):
        print(f"| cue change gap in the recording (5 changes) | mean {r['gap_ms_mean']:.1f} ms, worst {r['gap_ms_worst']:.1f} ms | | |")
PY

#!/usr/bin/env bash
# Start-up time: process start until the project list is shown and the event
# queue is idle, with 200 projects in the data folder, against a bare Qt
# Widgets window with one label, measured in the same run. Both run on the
# offscreen platform so the figures do not depend on a display. A third
# argument changes the number of projects (0 gives the floor of the rest of
# start-up).
#
#   bench/startup.sh <vantrel-binary> [runs] [projects]
set -euo pipefail
app=${1:?usage: bench/startup.sh <vantrel-binary> [runs] [projects]}
runs=${2:-15}
projects=${3:-200}
here=$(cd "$(dirname "$0")" && pwd)
if [[ ! -x "$app" || -d "$app" ]]; then
  echo "bench/startup.sh: no program at $app (build the vantrel target first)" >&2
  exit 1
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

g++ -O2 -std=c++20 -fPIC "$here/bare_window.cpp" -o "$work/bare_window" \
  $(pkg-config --cflags --libs Qt6Widgets)

export APPDATA="$work/appdata"
mkdir -p "$APPDATA/Vantrel/projects"
printf '{"walkthrough_version_seen": 1}\n' >"$APPDATA/Vantrel/settings.json"
python3 - "$APPDATA/Vantrel/projects" "$projects" <<'PY'
import json, sys, uuid, os
folder = sys.argv[1]
for n in range(int(sys.argv[2])):
    pid = uuid.uuid4().hex
    tiles = [{"label": f"Cue {t + 1}", "file_path": f"/srv/show/cue{t + 1}.wav", "color_key": "Blue",
              "clip_start": 0.0, "clip_end": None, "fade_in": 0.5, "fade_out": 1.0,
              "loop_enabled": False, "next_tile_index": None} for t in range(12)]
    project = {"project_id": pid, "name": f"Service {n + 1:03d}", "tile_count": 12,
               "notes": "Walk-in at 6:40. " * 20, "tiles": tiles,
               "created_at": "2026-01-01T10:00:00Z", "last_modified": f"2026-02-{1 + n % 28:02d}T10:00:00Z",
               "last_opened": ""}
    with open(os.path.join(folder, pid + ".json"), "w", encoding="utf-8") as f:
        json.dump(project, f, indent=2)
PY

export QT_QPA_PLATFORM=offscreen VANTREL_EXIT_WHEN_IDLE=1
# One warm-up each so both start from a warm file cache; a program that does
# not start is reported, not timed.
for program in "$work/bare_window" "$app"; do
  if ! "$program" >"$work/warm-up.txt" 2>&1; then
    echo "bench/startup.sh: $program did not start:" >&2
    cat "$work/warm-up.txt" >&2
    exit 1
  fi
done

median_ms() {
  local -a times=()
  for _ in $(seq 1 "$runs"); do
    local start end
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    times+=($(( (end - start) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {m=(NR%2)?a[(NR+1)/2]:(a[NR/2]+a[NR/2+1])/2; printf "%.1f", m/1000}'
}

bare=$(median_ms "$work/bare_window")
vantrel=$(median_ms "$app")
ratio=$(awk -v a="$vantrel" -v b="$bare" 'BEGIN {printf "%.2f", a / b}')
echo "runs: $runs (median)"
echo "bare Qt window with one label: ${bare} ms"
echo "Vantrel, ${projects} projects, project list shown and idle: ${vantrel} ms"
echo "ratio: ${ratio}x"

#!/usr/bin/env bash
# Timelapse export against what a person would otherwise run on the same
# screenshots, side by side in one run:
#   ffmpeg -framerate 30 -pattern_type glob -i '*.jpg' -pix_fmt yuv420p out.mov
# (libx264 with its defaults). Four days of 1920x1080 captures:
# - "typing": realistic screenshots (a person typing into real windows on a
#   private Xvfb, with quiet stretches), at 240 frames,
# - "typing x10": the same at 2,400 frames (the same work ten times over),
# - "terminals": 90 captures of two terminals side by side, one light and one
#   navy, both scrolling between every two captures,
# - "session": a varied desktop session recorded by `kestrova record
#   --interval 3` (the text reader benchmark's script: light and dark themes,
#   windows side by side, photos, scrolling, typing, quiet spells).
# For each it reports, over alternating rounds, the three ratios the export
# must meet at once: PSNR against the screenshots (both movies decoded back
# the same way, ours at least ffmpeg's), file size (at most 1.0 times), and
# whole-export wall time (at most 0.6 times), with the spread of the time
# ratio; and peak resident memory (at most 300 MB, the same at every length).
# The filmstrip stage alone is timed too.
#
# Environment: KESTROVA_BUILD_DIR (default: build), KESTROVA_BENCH_OUT (default:
# artifacts/bench), KESTROVA_BENCH_FRAMES (default 240), KESTROVA_BENCH_ROUNDS
# (default 3; the long day runs half as many, at least 1),
# KESTROVA_BENCH_CAPTURES: a folder whose "session" subfolder holds a recorded
# session's captures (the text reader benchmark leaves its own there when this
# is set); when it holds none, one is recorded here (about 4 minutes) and kept
# there. Without it, a session is recorded and thrown away.
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${KESTROVA_BUILD_DIR:-build}")
out_dir=${KESTROVA_BENCH_OUT:-$PWD/artifacts/bench}
frames=${KESTROVA_BENCH_FRAMES:-240}
rounds=${KESTROVA_BENCH_ROUNDS:-3}
long_rounds=$(( (rounds + 1) / 2 ))
long_frames=$((frames * 10))
mkdir -p "$out_dir"
start_load=$(cut -d' ' -f1-3 /proc/loadavg)

kestrova="$build_dir/app/kestrova"
seeder="$build_dir/bench/export/kestrova_bench_seed"
filmstrip="$build_dir/bench/export/kestrova_bench_filmstrip"
desktop="$build_dir/bench/textreader/bench_textreader_desktop"
for tool in "$kestrova" "$seeder" "$filmstrip" "$desktop"; do
  if [ ! -x "$tool" ]; then
    echo "export bench: $tool is missing; build kestrova, kestrova_bench_seed, kestrova_bench_filmstrip and bench_textreader_desktop" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/kestrova-bench-export.XXXXXX)
recorder_pid=
wm_pid=
source scripts/lib/xvfb.sh
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

start_private_xvfb "$work" 1920x1080x24

# The varied session: kept from an earlier run, or recorded now.
kept=${KESTROVA_BENCH_CAPTURES:+$KESTROVA_BENCH_CAPTURES/session}
session="${kept:-$work/session}"
if ! compgen -G "$session/*.jpg" >/dev/null; then
  echo "recording a varied desktop session (about 4 minutes) under Xvfb $DISPLAY ..."
  openbox >/dev/null 2>&1 &
  wm_pid=$!
  (
    export XDG_CONFIG_HOME="$work/record/config" XDG_DATA_HOME="$work/record/data" \
      XDG_RUNTIME_DIR="$work/record/run"
    mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/record/captures"
    chmod 700 "$XDG_RUNTIME_DIR"
    unset WAYLAND_DISPLAY XDG_SESSION_TYPE
    "$kestrova" folder "$work/record/captures" >/dev/null
    "$kestrova" record --interval 3 --backend x11 >"$work/record.log" 2>&1 &
    recorder=$!
    QT_QPA_PLATFORM=xcb "$desktop" "$work/record/markers.tsv" 1 >/dev/null 2>&1 || true
    kill -INT "$recorder"
    wait "$recorder" || true
  )
  kill "$wm_pid" 2>/dev/null || true
  wm_pid=
  mkdir -p "$session"
  # cp -a keeps the hard links of identical captures as the recorder made them.
  cp -a "$work"/record/captures/Kestrova/*.jpg "$session/"
  rm -rf "$work/record"
fi

export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

day=2026-01-15
long_day=2026-01-16
terminals_day=2026-01-17
session_day=2026-01-18
echo "seeding $frames screenshots under Xvfb $DISPLAY ..."
"$seeder" "$work/shots" "$frames" "$frames" "$day" >/dev/null
# The long day is the same work ten times over: its slices refer to the same
# files round robin, and ffmpeg gets the same sequence as hard links.
"$seeder" "$work/shots-long" "$frames" "$long_frames" "$long_day" >/dev/null
"$seeder" --terminals "$work/terminals" 90 "$terminals_day" >/dev/null
"$seeder" --index "$session" "$session_day" >/dev/null
stop_private_xvfb
# One process for all the links: a fork per link takes minutes on a busy machine.
python3 - "$work" "$frames" "$long_frames" <<'PY'
import os, sys
work, frames, long_frames = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
os.makedirs(f"{work}/shots-long-seq")
for i in range(long_frames):
    os.link(f"{work}/shots-long/{i % frames:06d}.jpg", f"{work}/shots-long-seq/{i:06d}.jpg")
PY

# Prints "wall user sys maxrss_kb" of one command, run in the current folder.
measure() {
  local stats="$work/time.txt"
  /usr/bin/time -f "%e %U %S %M" -o "$stats" "$@" >/dev/null 2>"$work/last.err" || {
    echo "export bench: failed: $*" >&2; tail -5 "$work/last.err" >&2; exit 1; }
  cat "$stats"
}

# PSNR (average of Y, U and V) of a movie against a folder of screenshots.
psnr() {
  ffmpeg -nostdin -v info -i "$1" -framerate 30 -pattern_type glob -i "$2/*.jpg" \
    -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | grep -o 'average:[0-9.inf]*' | tail -1 | cut -d: -f2
}

# One length: alternating rounds of the export and of ffmpeg in the
# screenshots' folder. Writes "$1.ours", "$1.theirs" (one measure per line)
# and "$1.quality" (our size, ffmpeg's size, our PSNR, ffmpeg's PSNR, frames,
# screenshots).
compare() {
  local label=$1 day=$2 shots=$3 n=$4
  : >"$work/$label.ours"; : >"$work/$label.theirs"
  for round in $(seq 1 "$n"); do
    rm -rf "$work/movie" "$work/ffmpeg.mov" && mkdir -p "$work/movie"
    measure "$kestrova" export "$day" --to "$work/movie" >>"$work/$label.ours"
    (cd "$shots" && measure ffmpeg -nostdin -v error -y -framerate 30 -pattern_type glob -i '*.jpg' \
      -pix_fmt yuv420p "$work/ffmpeg.mov") >>"$work/$label.theirs"
    echo "$label round $round: kestrova $(tail -1 "$work/$label.ours") | ffmpeg $(tail -1 "$work/$label.theirs")"
  done
  local movie
  movie=$(ls "$work"/movie/daily-kestrova_*.mov)
  echo "$(stat -c %s "$movie") $(stat -c %s "$work/ffmpeg.mov") $(psnr "$movie" "$shots") $(psnr "$work/ffmpeg.mov" "$shots") \
    $(ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets -of csv=p=0 "$movie") \
    $(ls "$shots" | grep -c '\.jpg$')" \
    >"$work/$label.quality"
  # The encoder's own note of its settings, as the movie carries it.
  strings "$movie" | grep -o -m1 'x264 - core.*' | tr -d '\n' | cut -c1-2000 >"$work/encoder.txt" || true
}

compare typing "$day" "$work/shots" "$rounds"
compare typing-x10 "$long_day" "$work/shots-long-seq" "$long_rounds"
compare terminals "$terminals_day" "$work/terminals" "$rounds"
compare session "$session_day" "$session" "$rounds"

# The filmstrip stage alone: a full day of identical frames.
day_frames=28800
mkdir -p "$work/filmstrip"
"$filmstrip" "$(ls "$work"/shots/*.jpg | head -1)" "$day_frames" "$work/filmstrip" 2>"$work/filmstrip.err" >/dev/null
read -r _ filmstrip_seconds filmstrip_bytes < <(tail -1 "$work/filmstrip.err")

python3 - "$work" "$(nproc)" "$start_load" "$(cut -d' ' -f1-3 /proc/loadavg)" \
  "$day_frames $filmstrip_seconds $filmstrip_bytes" <<'PY' | tee "$out_dir/export.txt"
import statistics, sys
work, cores, start_load, load, strip = sys.argv[1:]
def rows(path): return [list(map(float, line.split())) for line in open(path) if line.strip()]
print(f"Timelapse export vs ffmpeg -framerate 30 -pattern_type glob -i '*.jpg' -pix_fmt yuv420p out.mov (libx264 defaults)")
print(f"1920x1080 captures, {cores} cores, load {start_load} at the start, {load} at the end")
note = open(f"{work}/encoder.txt").read()
keys = ("rc", "crf", "bframes", "b_adapt", "ref", "rc_lookahead", "mbtree", "qcomp", "trellis",
        "threads", "sliced_threads", "keyint", "me", "subme", "aq", "psy_rd", "deblock")
settings = dict(part.split("=", 1) for part in note.split() if "=" in part)
print("kestrova movie (the encoder's note): " + ", ".join(f"{k}={settings[k]}" for k in keys if k in settings))
print()
print(f"{'corpus':<11} {'frames':>6} {'rounds':>6} {'wall ours s':>12} {'wall ffmpeg s':>14} {'time ratio (range)':>22} {'size ratio':>10} {'PSNR ours/ffmpeg dB':>20} {'RSS ours/ffmpeg MB':>19}")
verdicts = []
rss = {}
for label in ("typing", "typing-x10", "terminals", "session"):
    ours, theirs = rows(f"{work}/{label}.ours"), rows(f"{work}/{label}.theirs")
    size_ours, size_theirs, psnr_ours, psnr_theirs, packets, n = open(f"{work}/{label}.quality").read().split()
    n = int(n)
    ratios = [o[0] / t[0] for o, t in zip(ours, theirs)]
    ratio = statistics.median(o[0] for o in ours) / statistics.median(t[0] for t in theirs)
    size_ratio = int(size_ours) / int(size_theirs)
    rss[label] = max(o[3] for o in ours) / 1024
    print(f"{label:<11} {n:>6} {len(ours):>6} {statistics.median(o[0] for o in ours):>12.2f} {statistics.median(t[0] for t in theirs):>14.2f} "
          f"{ratio:>8.2f} ({min(ratios):.2f}-{max(ratios):.2f}) {size_ratio:>10.3f} {float(psnr_ours):>9.2f}/{float(psnr_theirs):<9.2f} "
          f"{rss[label]:>8.0f}/{max(t[3] for t in theirs)/1024:<8.0f}")
    cpu_ours, cpu_theirs = statistics.median(o[1]+o[2] for o in ours), statistics.median(t[1]+t[2] for t in theirs)
    print(f"{'':>11} CPU ours {cpu_ours:.2f} s, ffmpeg {cpu_theirs:.2f} s (ratio {cpu_ours/cpu_theirs:.2f}); "
          f"movie {int(packets)} frames, {int(size_ours)/1e6:.2f} MB, ffmpeg {int(size_theirs)/1e6:.2f} MB")
    verdicts.append((label, n, float(psnr_ours) >= float(psnr_theirs), size_ratio <= 1.0, ratio <= 0.6, int(packets) == n))
print()
for label, n, psnr_ok, size_ok, time_ok, count_ok in verdicts:
    met = lambda ok: "met" if ok else "NOT met"
    print(f"{label} ({n} frames): PSNR >= ffmpeg's {met(psnr_ok)}; size <= 1.0x {met(size_ok)}; wall time <= 0.6x {met(time_ok)}; one frame per screenshot {met(count_ok)}")
print("peak RSS " + ", ".join(f"{rss[label]:.0f} MB ({label})" for label in rss) + " (target <= 300 MB, the same at every length)")
strip_frames, strip_seconds, strip_bytes = strip.split()
print(f"filmstrip alone: {strip_frames} frames of 1920x1080 in {float(strip_seconds):.2f} s = {int(strip_frames)/float(strip_seconds):.0f} frames/s, {int(strip_bytes)/1e6:.1f} MB")
PY

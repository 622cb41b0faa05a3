#!/usr/bin/env bash
# Timelapse export against ffmpeg, side by side in one run: the same day of
# realistic 1920x1080 screenshots (real windows full of text on a private Xvfb),
# the same encoder and settings. Reports the median wall time of each over
# several alternating rounds, their ratio, CPU time, peak resident memory (also
# for a day ten times as long) and the movie's PSNR against the screenshots.
#
# Environment: KESTROVA_BUILD_DIR (default: build), KESTROVA_BENCH_OUT (default:
# artifacts/bench), KESTROVA_BENCH_FRAMES (default 240), KESTROVA_BENCH_ROUNDS
# (default 5).
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${KESTROVA_BUILD_DIR:-build}")
out_dir=${KESTROVA_BENCH_OUT:-$PWD/artifacts/bench}
frames=${KESTROVA_BENCH_FRAMES:-240}
rounds=${KESTROVA_BENCH_ROUNDS:-5}
long_frames=$((frames * 10))
mkdir -p "$out_dir"

kestrova="$build_dir/app/kestrova"
seeder="$build_dir/bench/export/kestrova_bench_seed"
filmstrip="$build_dir/bench/export/kestrova_bench_filmstrip"
for tool in "$kestrova" "$seeder" "$filmstrip"; do
  if [ ! -x "$tool" ]; then
    echo "export bench: $tool is missing; build kestrova, kestrova_bench_seed and kestrova_bench_filmstrip" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/kestrova-bench-export.XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display <"$work/displayfd" || { echo "export bench: Xvfb did not start" >&2; exit 1; }

export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

day=2026-01-15
long_day=2026-01-16
echo "seeding $frames screenshots under Xvfb :$display ..."
DISPLAY=":$display" "$seeder" "$work/shots" "$frames" "$frames" "$day" >/dev/null
# The long day reuses the same files: enough to show memory does not grow.
DISPLAY=":$display" "$seeder" "$work/shots-long" 24 "$long_frames" "$long_day" >/dev/null
kill "$xvfb_pid" 2>/dev/null || true
xvfb_pid=

settings=(-c:v libx264 -preset ultrafast -crf 18 -pix_fmt yuv420p -color_range tv -colorspace smpte170m)

# Prints "wall user sys maxrss_kb" of one command.
measure() {
  local stats="$work/time.txt"
  /usr/bin/time -f "%e %U %S %M" -o "$stats" "$@" >/dev/null 2>"$work/last.err" || {
    echo "export bench: failed: $*" >&2; tail -5 "$work/last.err" >&2; exit 1; }
  cat "$stats"
}

ours=() ; theirs=()
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/movie" "$work/ffmpeg.mov" && mkdir -p "$work/movie"
  ours+=("$(measure "$kestrova" export "$day" --to "$work/movie")")
  theirs+=("$(measure ffmpeg -nostdin -v error -y -framerate 30 -pattern_type glob -i "$work/shots/*.jpg" "${settings[@]}" "$work/ffmpeg.mov")")
  echo "round $round: kestrova ${ours[-1]} | ffmpeg ${theirs[-1]}"
done

movie=$(ls "$work"/movie/daily-kestrova_*.mov)
psnr=$(ffmpeg -nostdin -v info -i "$movie" -framerate 30 -pattern_type glob -i "$work/shots/*.jpg" \
  -lavfi "[0:v][1:v]psnr" -f null - 2>&1 | grep -o 'average:[0-9.inf]*' | tail -1 | cut -d: -f2)
frames_out=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$movie")
filmstrip_kb=$(( $(stat -c %s "$work/movie/background.mov") / 1024 ))
movie_kb=$(( $(stat -c %s "$movie") / 1024 ))

rm -rf "$work/movie-long" && mkdir -p "$work/movie-long"
long=$(measure "$kestrova" export "$long_day" --to "$work/movie-long")

# The filmstrip stage alone: a full day of identical frames, and ffmpeg
# encoding a tenth as many frames of one colour with the movie's settings.
day_frames=28800
mkdir -p "$work/filmstrip"
"$filmstrip" "$(ls "$work"/shots/*.jpg | head -1)" "$day_frames" "$work/filmstrip" 2>"$work/filmstrip.err" >/dev/null
read -r _ filmstrip_seconds filmstrip_bytes < <(tail -1 "$work/filmstrip.err")
ffmpeg_color=$(measure ffmpeg -nostdin -v error -y -f lavfi -i "color=c=blue:s=1920x1080:r=30" \
  -frames:v $((day_frames / 10)) "${settings[@]}" "$work/filmstrip/ffmpeg.mov")

python3 - "$frames" "$long_frames" "$psnr" "$frames_out" "$filmstrip_kb" "$movie_kb" "$long" "$(nproc)" \
  "$(cut -d' ' -f1-3 /proc/loadavg)" "$day_frames $filmstrip_seconds $filmstrip_bytes" "$ffmpeg_color" \
  "${ours[@]}" -- "${theirs[@]}" <<'PY' | tee "$out_dir/export.txt"
import statistics, sys
args = sys.argv[1:]
frames, long_frames, psnr, frames_out, filmstrip_kb, movie_kb, long, cores, load, strip, color = args[:11]
rest = args[11:]
split = rest.index('--')
ours = [list(map(float, r.split())) for r in rest[:split]]
theirs = [list(map(float, r.split())) for r in rest[split + 1:]]
def med(rows, i): return statistics.median(r[i] for r in rows)
def spread(rows): return f"{min(r[0] for r in rows):.2f}-{max(r[0] for r in rows):.2f}"
long_row = list(map(float, long.split()))
ratio = med(ours, 0) / med(theirs, 0)
print(f"Timelapse export of {frames} screenshots, 1920x1080, {len(ours)} alternating rounds, {cores} cores, load {load}")
print(f"settings (both): libx264 preset ultrafast, crf 18, yuv420p limited range, BT.601")
print(f"kestrova export (filmstrip + movie): median wall {med(ours,0):.2f} s (range {spread(ours)}), CPU {med(ours,1)+med(ours,2):.2f} s, peak RSS {max(r[3] for r in ours)/1024:.0f} MB")
print(f"ffmpeg -framerate 30 -pattern_type glob:  median wall {med(theirs,0):.2f} s (range {spread(theirs)}), CPU {med(theirs,1)+med(theirs,2):.2f} s, peak RSS {max(r[3] for r in theirs)/1024:.0f} MB")
print(f"wall-time ratio kestrova/ffmpeg: {ratio:.2f} (target <= 0.90: {'met' if ratio <= 0.9 else 'NOT met'})")
print(f"movie: {frames_out} frames, {movie_kb} KB; filmstrip {filmstrip_kb} KB; PSNR against the screenshots {psnr} dB (target >= 40)")
strip_frames, strip_seconds, strip_bytes = strip.split()
color_wall = float(color.split()[0])
print(f"filmstrip alone: {strip_frames} frames of 1920x1080 in {float(strip_seconds):.2f} s = {int(strip_frames)/float(strip_seconds):.0f} frames/s (target >= 1000), {int(strip_bytes)/1e6:.1f} MB (target well under 100 MB)")
print(f"ffmpeg, one colour, same encoder settings: {int(strip_frames)//10} frames in {color_wall:.2f} s = {int(strip_frames)//10/color_wall:.0f} frames/s")
print(f"{long_frames} frames: wall {long_row[0]:.2f} s, peak RSS {long_row[3]/1024:.0f} MB (target <= 300 MB, as for {frames})")
PY

#!/usr/bin/env bash
# Archive benchmark on a second session, and the export of an archived day.
# The session is the text reader benchmark's scripted desktop (windows side
# by side under a window manager, 9 to 14 pt text at window edges, a page
# with pictures, scrolling, typing, light and dark themes), which the archive
# settings were not chosen on, recorded by the real `kestrova record
# --interval 1` at a pace where each capture stands for 3 s of work. Then:
#   1. its captures go through bench/archive/run.sh's measurements (size,
#      PSNR, CPU, memory, jumps) with run.sh's codecs;
#   2. the day is exported as a movie from the JPEGs (`kestrova export`),
#      compacted (`kestrova compact --older-than 0`, its CPU and peak memory
#      measured), and exported again from the archives: the second movie's
#      PSNR against the first (target: at least 40 dB) and the ratio of the
#      median times of three exports each (target: at most 1.2).
# Environment: KESTROVA_BUILD_DIR (default: build), KESTROVA_BENCH_OUT
# (default: artifacts/bench), KESTROVA_TEXTREADER_PACE (default 0.34: 3 s of
# the script per 1 s capture), KESTROVA_BENCH_CAPTURES2 (a folder to keep
# the session's captures in for later runs), KESTROVA_BENCH_KEEP=1 (keep the
# session's folder, index and movies).
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${KESTROVA_BUILD_DIR:-build}")
out_dir=${KESTROVA_BENCH_OUT:-$PWD/artifacts/bench}
pace=${KESTROVA_TEXTREADER_PACE:-0.34}
mkdir -p "$out_dir"
out="$out_dir/archive-export.txt"
kestrova="$build_dir/app/kestrova"
desktop="$build_dir/bench/textreader/bench_textreader_desktop"
for binary in "$kestrova" "$desktop"; do
  if [ ! -x "$binary" ]; then
    echo "archive export bench: $binary is missing; build kestrova and bench_textreader_desktop" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/kestrova-bench-archive-export.XXXXXX)
source scripts/lib/xvfb.sh
wm_pid=
recorder_pid=
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  stop_private_xvfb
  if [ -n "${KESTROVA_BENCH_KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
start_private_xvfb "$work" 1920x1080x24
openbox >/dev/null 2>&1 &
wm_pid=$!
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$work/home" && chmod 700 "$XDG_RUNTIME_DIR"

: >"$out"
echo "machine: $(nproc) cores; load at start $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"
"$kestrova" folder "$work/home" >/dev/null
"$kestrova" record --interval 1 --backend x11 >"$work/record.log" 2>&1 &
recorder_pid=$!
sleep 1
QT_QPA_PLATFORM=xcb "$desktop" "$work/markers.tsv" "$pace" 2>/dev/null || true
db=$(find "$XDG_DATA_HOME" -name '*.sqlite' | head -1)
# Compaction takes only captures whose text has been read.
python3 bench/textreader/searchable.py caught-up "$db" 300
kill -INT "$recorder_pid"
wait "$recorder_pid" || true
recorder_pid=
captures="$work/home/Kestrova"
day=$(date +%F)
if [ -n "${KESTROVA_BENCH_CAPTURES2:-}" ]; then
  rm -rf "$KESTROVA_BENCH_CAPTURES2"
  cp -a "$captures" "$KESTROVA_BENCH_CAPTURES2"
fi

# 1. The archive measurements on this session's captures (a copy: run.sh
# reads them, compaction below moves them).
cp -a "$captures" "$work/copy"
echo "--- the text reader session's captures, pace $pace (bench/archive/run.sh) ---" | tee -a "$out"
KESTROVA_BUILD_DIR="$build_dir" KESTROVA_BENCH_OUT="$work/run" KESTROVA_BENCH_CAPTURES="$work/copy" \
  bench/archive/run.sh | grep -v '^reusing' | tee -a "$out"

# 2. The day's movie from the JPEGs, compaction, the movie from the archives.
# Each export three times (a second or so each): the median is compared.
export_median() { # FOLDER LOG
  for run in 1 2 3; do
    rm -rf "$1" && mkdir -p "$1"
    /usr/bin/time -f "%e" -o "$work/t" "$kestrova" export "$day" --to "$1" >"$2" 2>&1 || return 1
    cat "$work/t"
  done | sort -n | sed -n 2p
}
export_median "$work/from-jpegs" "$work/export1.log" >"$work/t1"
/usr/bin/time -f "%U %S %M" -o "$work/tc" "$kestrova" compact --older-than 0 >"$work/compact.log" 2>&1
export_median "$work/from-archives" "$work/export2.log" >"$work/t2" || {
  echo "archive export bench: the archived day did not export"; tail -3 "$work/export2.log"; }
movie1=$(find "$work/from-jpegs" -type f -name 'daily-kestrova_*.mov' | head -1)
movie2=$(find "$work/from-archives" -type f -name 'daily-kestrova_*.mov' | head -1)
psnr=$(ffmpeg -v info -i "$movie2" -i "$movie1" -lavfi psnr -f null - 2>&1 | sed -n 's/.*average:\([0-9.inf]*\).*/\1/p' | tail -1)
captures_n=$(sqlite3 "$db" "SELECT count(*) FROM slice" 2>/dev/null || echo "?")
archived=$(sqlite3 "$db" "SELECT count(*) FROM screenshot WHERE archive IS NOT NULL" 2>/dev/null || echo "?")
read -r cuser csys crss <"$work/tc"
{
  echo "--- the same day exported, compacted, exported again ---"
  echo "compaction: $(tail -1 "$work/compact.log")"
  echo "  $archived of $captures_n captures archived; CPU $(echo "$cuser + $csys" | bc) s for $((captures_n * 3 / 60)) min of work; peak memory $((crss / 1024)) MB"
  awk -v a="$(cat "$work/t1")" -v b="$(cat "$work/t2")" -v p="$psnr" 'BEGIN {
    printf "export of the day (median of 3): from JPEGs %.2f s, from archives %.2f s (%.2fx, target <= 1.2x); movie from archives vs movie from JPEGs: %s dB (target >= 40)\n", a, b, b / a, p }'
  echo "load at end $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee -a "$out"

#!/usr/bin/env bash
# Text reader benchmark: a scripted desktop session (light and dark themes,
# windows side by side, text at window edges, 9 to 14 pt, a page with
# pictures, scrolling, typing, quiet spells) on a private 1920x1080 X server
# with a window manager, recorded by `kestrova record --interval 3`. Side by
# side: the recorder's CPU (its own accounting, all threads) and the
# `tesseract` command (one thread) on every distinct capture; word recall
# against that command; how soon each phrase shown became searchable.
# KESTROVA_TEXTREADER_PACE stretches (>1) or shortens (<1) the session;
# KESTROVA_TEXTREADER_KEEP=1 keeps its captures and index;
# KESTROVA_BENCH_CAPTURES=FOLDER keeps a copy of the session's captures in
# FOLDER/session (in place of any kept before), where the export benchmark
# reads them. KESTROVA_TEXTREADER_PERF=FILE profiles the recorder with `perf
# record` into FILE (the CPU figures then include perf's small share).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib/xvfb.sh
out="$KESTROVA_BENCH_OUT/textreader.txt"
work=$(mktemp -d /tmp/kestrova-bench-reader.XXXXXX)
pace=${KESTROVA_TEXTREADER_PACE:-1}
recorder_pid=
wm_pid=
cleanup() {
  [ -n "$recorder_pid" ] && kill "$recorder_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  stop_private_xvfb
  if [ -n "${KESTROVA_TEXTREADER_KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

start_private_xvfb "$work" 1920x1080x24
openbox >/dev/null 2>&1 &
wm_pid=$!
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/captures"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
kestrova="$KESTROVA_BUILD_DIR/app/kestrova"
"$kestrova" folder "$work/captures" >/dev/null
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

"$kestrova" record --interval 3 --backend x11 >"$work/record.log" 2>&1 &
recorder_pid=$!
started=$(date +%s)
perf_pid=
if [ -n "${KESTROVA_TEXTREADER_PERF:-}" ]; then
  perf record -F 199 -p "$recorder_pid" -o "$KESTROVA_TEXTREADER_PERF" >/dev/null 2>&1 &
  perf_pid=$!
fi
QT_QPA_PLATFORM=xcb "$KESTROVA_BUILD_DIR/bench/textreader/bench_textreader_desktop" \
  "$work/markers.tsv" "$pace" 2>/dev/null &
driver_pid=$!
db="$XDG_DATA_HOME/Kestrova/Tessaly.sqlite"
# When each phrase shown became searchable: looked for every 2 s.
python3 bench/textreader/searchable.py watch "$db" "$work/markers.tsv" "$work/found.tsv" \
  "$driver_pid" &
watcher_pid=$!
wait "$driver_pid" || true
session_end=$(date +%s)
ticks=$(getconf CLK_TCK)
cpu_at_end=$(awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$recorder_pid/stat")
# Give the reader a minute to finish what the session left, as a user's
# recorder would while the screen stays still.
python3 bench/textreader/searchable.py caught-up "$db" 90
sleep_end=$(date +%s)
cpu_caught_up=$(awk -v t="$ticks" '{print ($14 + $15) / t}' "/proc/$recorder_pid/stat")
# Where it went, thread by thread (threads of one name summed).
threads=$(for task in /proc/"$recorder_pid"/task/*; do
  printf '%s\t%s\n' "$(cat "$task/comm")" \
    "$(sed 's/^.*) //' "$task/stat" | awk -v t="$ticks" '{print ($12 + $13) / t}')"
done | awk -F'\t' '{cpu[$1] += $2} END {for (n in cpu) if (cpu[n] >= 0.05) printf "%s %.1f s; ", n, cpu[n]}')
[ -n "$perf_pid" ] && kill -INT "$perf_pid" && wait "$perf_pid" || true
wait "$watcher_pid" || true
kill -INT "$recorder_pid"
wait "$recorder_pid" || true
recorder_pid=
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -n "${KESTROVA_BENCH_CAPTURES:-}" ]; then
  rm -rf "$KESTROVA_BENCH_CAPTURES/session"
  mkdir -p "$KESTROVA_BENCH_CAPTURES/session"
  # cp -a keeps the hard links of identical captures as the recorder made them.
  cp -a "$work"/captures/Kestrova/*.jpg "$KESTROVA_BENCH_CAPTURES/session/"
fi

# The command a user would otherwise run, on every distinct capture.
cli_start=$(awk -v t="$ticks" '{print ($14 + $15 + $16 + $17) / t}' /proc/$$/stat)
mkdir -p "$work/cli"
sha1sum "$work"/captures/Kestrova/*.jpg | sort -k1,1 -u | while read -r _ file; do
  OMP_THREAD_LIMIT=1 tesseract "$file" "$work/cli/$(basename "$file" .jpg)" >/dev/null 2>&1
done
cli_end=$(awk -v t="$ticks" '{print ($14 + $15 + $16 + $17) / t}' /proc/$$/stat)

{
  echo "text reader: scripted desktop session, 1920x1080, kestrova record --interval 3"
  echo "load average before: $load_before; after: $load_after; cores: $(nproc)"
  python3 bench/textreader/searchable.py report "$db" "$work/markers.tsv" "$work/found.tsv" \
    "$work/cli" "$started" "$session_end" "$sleep_end" "$cpu_at_end" "$cpu_caught_up" \
    "$(echo "$cli_end - $cli_start" | bc -l)"
  echo "recorder threads (CPU until caught up): $threads"
} | tee "$out"

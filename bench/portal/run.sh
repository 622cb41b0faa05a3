#!/usr/bin/env bash
# Portal benchmark: recording a PipeWire screen through the ScreenCast portal
# (the test stand-in, in a private session with real PipeWire and
# WirePlumber) beside the GStreamer pipeline a user would write for the same
# job, at 1920x1080 and 3840x2160 with a picture that changes every frame;
# then the CPU of an open stream between ticks (still and moving screen) and
# resident memory over 1,000 ticks; last, captures of a still screen against
# captures of a changed one (CPU and new bytes on disk).
# KESTROVA_BENCH_SECONDS sets how long each recording runs (default 90: both
# tools start once per recording, and a real recording runs for hours, so a
# short run would mostly measure their start-up); the open stream is measured
# for a third of that.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
. "$root/scripts/lib/dbus.sh"
. "$root/scripts/lib/pipewire.sh"

out="$KESTROVA_BENCH_OUT/portal.txt"
bench="$KESTROVA_BUILD_DIR/bench/portal/bench_portal"
standin="$KESTROVA_BUILD_DIR/tests/capture/kestrova_screencast_standin"
seconds=${KESTROVA_BENCH_SECONDS:-90}
idle_seconds=$(( (seconds + 2) / 3 ))
still_captures=${KESTROVA_BENCH_STILL_CAPTURES:-100}
fps=10
work=$(mktemp -d /tmp/kestrova-bench-portal.XXXXXX)
chmod 700 "$work"
standin_pid=
cleanup() {
  if [ -n "$standin_pid" ]; then kill "$standin_pid" 2>/dev/null || true; wait "$standin_pid" 2>/dev/null || true; fi
  kestrova_pipewire_stop
  kestrova_dbus_stop
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
unset WAYLAND_DISPLAY PIPEWIRE_REMOTE
kestrova_dbus_start "$work"
kestrova_pipewire_start

# start_standin ARGS...: runs the stand-in until stop_standin; waits for the
# line that says it is ready (or published its node, with --publish).
start_standin() {
  "$standin" "$@" >"$work/standin.out" 2>&1 &
  standin_pid=$!
  local tries=0
  until grep -qE '^(ready|node )' "$work/standin.out"; do
    tries=$((tries + 1))
    [ $tries -le 200 ] || { echo "error: the stand-in did not start" >&2; cat "$work/standin.out" >&2; exit 1; }
    sleep 0.05
  done
}
stop_standin() {
  kill "$standin_pid" 2>/dev/null || true
  wait "$standin_pid" 2>/dev/null || true
  standin_pid=
}
value() { grep "^$1 " "$2" | tail -1 | cut -d' ' -f2; }

: >"$out"
{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs), load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "a ${fps} fps screen whose picture changes every frame; a capture every 3 s for ${seconds} s"
} | tee -a "$out"

for size in 1920x1080 3840x2160; do
  echo "== $size" | tee -a "$out"
  # Kestrova through the portal.
  start_standin --size "$size" --fps "$fps" --animate
  rm -rf "$work/k"; mkdir -p "$work/k"
  "$bench" record "$work/k" "$seconds" 3 >/dev/null 2>"$work/k.txt" || { cat "$work/k.txt" >&2; exit 1; }
  stop_standin
  k_per=$(value cpu_ms_per_capture "$work/k.txt")
  k_n=$(value captures "$work/k.txt")

  # GStreamer reading the same kind of stream straight from its node.
  start_standin --publish --size "$size" --fps "$fps" --animate
  node=$(grep '^node ' "$work/standin.out" | cut -d' ' -f2)
  rm -rf "$work/g"; mkdir -p "$work/g"
  /usr/bin/time -f "%U %S" -o "$work/g.time" timeout -s INT "$seconds" \
    gst-launch-1.0 -q -e pipewiresrc path="$node" ! videorate ! video/x-raw,framerate=1/3 \
      ! jpegenc quality=75 ! multifilesink location="$work/g/%05d.jpg" >/dev/null 2>&1 || true
  stop_standin
  g_n=$(find "$work/g" -name '*.jpg' | wc -l)
  g_ms=$(tail -1 "$work/g.time" | awk '{ printf "%.1f", ($1 + $2) * 1000 }')
  g_per=$(awk -v ms="$g_ms" -v n="$g_n" 'BEGIN { printf "%.1f", (n > 0 ? ms / n : 0) }')
  ratio=$(awk -v k="$k_per" -v g="$g_per" 'BEGIN { printf "%.2f", (g > 0 ? k / g : 0) }')
  printf '%-36s %8s ms CPU per capture (%s captures)\n' "Kestrova (portal, PipeWire)" "$k_per" "$k_n" | tee -a "$out"
  printf '%-36s %8s ms CPU per capture (%s captures)\n' "gst-launch pipewiresrc ! jpegenc" "$g_per" "$g_n" | tee -a "$out"
  printf '%-36s %8s (target at most 0.50)\n' "ratio Kestrova / GStreamer" "$ratio" | tee -a "$out"
done

echo "== the stream between ticks (1920x1080, session open, no captures)" | tee -a "$out"
for kind in still animate; do
  start_standin --size 1920x1080 --fps "$fps" "--$kind"
  rm -rf "$work/s"; mkdir -p "$work/s"
  "$bench" stream "$work/s" "$idle_seconds" >/dev/null 2>"$work/s.txt" || { cat "$work/s.txt" >&2; exit 1; }
  stop_standin
  printf '%-36s %8s %% of one core (%s frames received)\n' "screen $kind" \
    "$(value stream_cpu_percent "$work/s.txt")" "$(value frames_received "$work/s.txt")" | tee -a "$out"
done

echo "== 1,000 ticks (1920x1080, moving picture)" | tee -a "$out"
start_standin --size 1920x1080 --fps "$fps" --animate
rm -rf "$work/t"; mkdir -p "$work/t"
"$bench" ticks "$work/t" 1000 >/dev/null 2>"$work/t.txt" || { cat "$work/t.txt" >&2; exit 1; }
stop_standin
printf '%-36s %8s ms per tick\n' "grab, encode, write, index" "$(value ms_per_tick "$work/t.txt")" | tee -a "$out"
printf '%-36s %8s MB (target at most 5)\n' "resident memory growth" "$(value resident_growth_mb "$work/t.txt")" | tee -a "$out"

echo "== still screen against changed screen (1920x1080, ${still_captures} captures each)" | tee -a "$out"
# The stand-in draws a new picture when the benchmark writes to its input.
mkfifo "$work/commands"
"$standin" --size 1920x1080 --still <"$work/commands" >"$work/standin.out" 2>&1 &
standin_pid=$!
exec 3>"$work/commands" # held open: the stand-in reads until the end
until grep -q '^ready' "$work/standin.out"; do sleep 0.05; done
rm -rf "$work/u"; mkdir -p "$work/u"
"$bench" unchanged "$work/u" "$still_captures" "$work/commands" >/dev/null 2>"$work/u.txt" || { cat "$work/u.txt" >&2; exit 1; }
exec 3>&-
stop_standin
printf '%-36s %8s ms CPU per capture\n' "changed screen (read, hash, encode)" "$(value changed_cpu_ms_per_capture "$work/u.txt")" | tee -a "$out"
printf '%-36s %8s ms CPU per capture\n' "still screen (no read, a link)" "$(value still_cpu_ms_per_capture "$work/u.txt")" | tee -a "$out"
printf '%-36s %8s (target at most 0.10)\n' "ratio still / changed" "$(value still_over_changed "$work/u.txt")" | tee -a "$out"
printf '%-36s %8s bytes per capture (target 0)\n' "new capture files on disk, still" "$(value still_file_bytes_per_capture "$work/u.txt")" | tee -a "$out"
printf '%-36s %8s ms / %s ms CPU per capture\n' "of which the file, changed / still" "$(value changed_file_cpu_ms_per_capture "$work/u.txt")" "$(value still_file_cpu_ms_per_capture "$work/u.txt")" | tee -a "$out"

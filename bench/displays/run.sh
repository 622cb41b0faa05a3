#!/usr/bin/env bash
# All displays beside the first: CPU per capture on an X server with two
# 1920x1080 monitors side by side (see bench_displays.cpp).
set -euo pipefail
out="$KESTROVA_BENCH_OUT/displays.txt"
bench="$KESTROVA_BUILD_DIR/bench/displays/bench_displays"
work=$(mktemp -d /tmp/kestrova-bench-displays.XXXXXX)
source scripts/lib/xvfb.sh
cleanup() {
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

start_private_xvfb "$work" 3840x1080x24
xrandr --setmonitor left 1920/1x1080/1+0+0 screen >/dev/null
xrandr --setmonitor right 1920/1x1080/1+1920+0 none >/dev/null

: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" | tee -a "$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"
"$bench" "$DISPLAY" "$XVFB_PID" "${KESTROVA_BENCH_ROUNDS:-60}" 2>&1 >/dev/null | tee -a "$out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"

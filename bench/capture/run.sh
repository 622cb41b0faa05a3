#!/usr/bin/env bash
# Capture benchmark: Kestrova's grab beside scrot at the same JPEG quality, at
# 1920x1080 and 3840x2160 on a private Xvfb, then the engine's main-thread
# time per tick and its resident memory over 1,000 ticks.
set -euo pipefail
out="$KESTROVA_BENCH_OUT/capture.txt"
bench="$KESTROVA_BUILD_DIR/bench/capture/bench_capture"
work=$(mktemp -d /tmp/kestrova-bench-capture.XXXXXX)
xvfb_pid=
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb() { # WIDTH HEIGHT
  mkfifo "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 "$1x$2x24" -nolisten tcp -noreset 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 20 display <"$work/displayfd"
  rm -f "$work/displayfd"
}

: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" | tee -a "$out"
for size in "1920 1080 30 5 1000" "3840 2160 12 5 0"; do
  set -- $size
  start_xvfb "$1" "$2"
  mkdir -p "$work/$1"
  echo "== $1x$2" | tee -a "$out"
  # Log lines go to standard output; the figures to standard error.
  "$bench" ":$display" "$xvfb_pid" "$work/$1" "$3" "$4" "$5" 2>&1 >/dev/null | tee -a "$out"
  kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=
  rm -rf "$work/$1"
done

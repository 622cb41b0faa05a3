#!/usr/bin/env bash
# Privacy benchmark: what hiding excluded, private and Kestrova's own windows
# adds to a capture at 1920x1080 with 20 windows open under a real window
# manager (openbox), beside the capture's own cost (grab, compare, encode).
set -euo pipefail
out="$KESTROVA_BENCH_OUT/privacy.txt"
bench="$KESTROVA_BUILD_DIR/bench/privacy/bench_privacy"
work=$(mktemp -d /tmp/kestrova-bench-privacy.XXXXXX)
wm_pid=
source scripts/lib/xvfb.sh
cleanup() {
  if [ -n "$wm_pid" ]; then kill "$wm_pid" 2>/dev/null || true; wait "$wm_pid" 2>/dev/null || true; fi
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

start_private_xvfb "$work" 1920x1080x24
openbox --sm-disable --startup "touch $work/openbox-ready" >/dev/null 2>&1 &
wm_pid=$!
timeout 20 sh -c "while [ ! -e '$work/openbox-ready' ]; do sleep 0.1; done"

: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" | tee -a "$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"
# Log lines go to standard output; the figures to standard error.
"$bench" "$DISPLAY" "$XVFB_PID" 20 40 2>&1 >/dev/null | tee -a "$out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"

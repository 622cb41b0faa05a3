#!/usr/bin/env bash
# wlroots benchmark: Kestrova's capture of a sway output (screen copy into
# shared memory, JPEG encoding and the file, as the recorder does it) beside
# grim, the screenshot tool of wlroots desktops, at the same JPEG quality, at
# 1920x1080 in one run, on a private headless sway (scripts/lib/sway.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out="$KESTROVA_BENCH_OUT/wlroots.txt"
bench="$KESTROVA_BUILD_DIR/bench/wlroots/bench_wlroots"
work=$(mktemp -d /tmp/kestrova-bench-wlroots.XXXXXX)
chmod 700 "$work"
trap 'rm -rf "$work"' EXIT

: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" | tee -a "$out"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"
# Log lines go to standard output; the figures to standard error.
"$root/scripts/with-sway-session.sh" "$bench" "$work" "${KESTROVA_BENCH_CAPTURES:-20}" \
  "${KESTROVA_BENCH_ROUNDS:-5}" 2>&1 >/dev/null | tee -a "$out"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"

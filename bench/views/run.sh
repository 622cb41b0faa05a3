#!/usr/bin/env bash
# Views benchmark: the scrubber and the day list on a store of 1,000,000
# captures, beside what a user would otherwise run to look at a screenshot
# (ffmpeg decoding and scaling the same JPEG) and beside a plain full decode.
set -euo pipefail
out="$KESTROVA_BENCH_OUT/views.txt"
bench="$KESTROVA_BUILD_DIR/bench/views/bench_views"
if [ ! -x "$bench" ]; then
  echo "views benchmark not built (needs the GUI build)" | tee "$out"
  exit 0
fi
work=$(mktemp -d /tmp/kestrova-bench-views.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen TZ=UTC LC_ALL=C.UTF-8
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" | tee -a "$out"
# Log lines go to standard output; the figures to standard error.
# The offscreen platform's notes about window hints are not figures.
"$bench" "$work" 2>&1 >/dev/null | grep -v 'propagateSizeHints' | tee -a "$out"

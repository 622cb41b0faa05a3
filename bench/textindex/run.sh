#!/usr/bin/env bash
# Text index benchmark. An hour of realistic screens at a 3-second interval,
# read by Kestrova's indexer beside the `tesseract` command run on captures
# (CPU and word recall), and search as you type over 1,000,000 indexed
# captures beside the bare FTS5 query. KESTROVA_TEXT_HOUR_CAPTURES and
# KESTROVA_TEXT_CLI_EVERY shorten a run on a busy machine; the indexer runs at
# normal priority unless KESTROVA_TEXT_IDLE_INDEXER=1 (CPU time is measured).
set -euo pipefail
out="$KESTROVA_BENCH_OUT/textindex.txt"
work=$(mktemp -d /tmp/kestrova-bench-text.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen
bin="$KESTROVA_BUILD_DIR/bench/textindex/bench_textindex"
{
  "$bin" hour "$work/hour" "${KESTROVA_TEXT_HOUR_CAPTURES:-1200}" "${KESTROVA_TEXT_CLI_EVERY:-10}"
  "$bin" scale "$KESTROVA_BENCH_OUT/textindex-scale.sqlite" "${KESTROVA_TEXT_SCALE_CAPTURES:-1000000}"
} 2>&1 >/dev/null | tee "$out"

#!/usr/bin/env bash
# Store benchmark: 1,000,000 captures, then saves and day queries, beside the
# bare SQLite statements that any store of these rows would have to run.
set -euo pipefail
out="$KESTROVA_BENCH_OUT/store.txt"
work=$(mktemp -d /tmp/kestrova-bench-store.XXXXXX)
trap 'rm -rf "$work"' EXIT
# Log lines go to standard output; the figures to standard error.
"$KESTROVA_BUILD_DIR/bench/store/bench_store" "$work/Tessaly.sqlite" 2>&1 >/dev/null | tee "$out"

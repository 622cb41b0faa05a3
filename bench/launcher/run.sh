#!/usr/bin/env bash
# Launcher search benchmark: GNOME Shell's questions to `kestrova
# search-provider` (started as the bus starts it) over 1,000,000 indexed
# captures, typed letter by letter, beside `kestrova search` run as a process
# for the same words; an empty answer without a capture folder; the
# thumbnail of a full-HD capture. The store is the text index benchmark's
# (made once, reused: bench_textindex scale).
set -euo pipefail
out="$KESTROVA_BENCH_OUT/launcher.txt"
work=$(mktemp -d /tmp/kestrova-bench-launcher.XXXXXX)
source "$(dirname "$0")/../../scripts/lib/dbus.sh"
trap 'kestrova_dbus_stop; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
store="$KESTROVA_BENCH_OUT/textindex-scale.sqlite"
captures=${KESTROVA_TEXT_SCALE_CAPTURES:-1000000}
if [ ! -s "$store" ]; then
  "$KESTROVA_BUILD_DIR/bench/textindex/bench_textindex" scale "$store" "$captures" >/dev/null 2>&1
fi
kestrova_dbus_start "$work"
"$KESTROVA_BUILD_DIR/bench/launcher/bench_launcher" "$store" "$KESTROVA_BUILD_DIR/app/kestrova" \
  "$work" 2>&1 >/dev/null | tee "$out"

#!/usr/bin/env bash
# Bounded reads: one capture of the day replaced by a 3 GB sparse file (a
# file named like a capture that is not one). Prints the peak resident memory
# of `kestrova export` and of a 20 s `kestrova record` (whose text reader
# meets the file), and the export's exit status and message.
#
# usage: tests/soak/sparse-capture.sh [BUILD_DIR]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
cd "$(dirname "$0")/../.."
kestrova="$build_dir/app/kestrova"
[ -x "$kestrova" ] || { echo "error: $kestrova is not built" >&2; exit 1; }
work=$(mktemp -d /tmp/kestrova-sparse.XXXXXX)
source scripts/lib/xvfb.sh
cleanup() {
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
start_private_xvfb "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/captures" "$work/movies"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
"$kestrova" folder "$work/captures" >/dev/null
"$kestrova" record --interval 1 --duration 4.5 >/dev/null 2>&1
# A still screen's captures are names of one file: the first name gets a
# file of its own, 3 GB and sparse; the others keep the real picture.
first=$(ls "$work/captures/Kestrova/"*_screen_*.jpg | head -1)
rm "$first"
truncate -s 3G "$first"
# The first recording's text reader may have read it already: unread again.
sqlite3 "$XDG_DATA_HOME/Kestrova/Tessaly.sqlite" \
  "UPDATE slice SET text_state = NULL WHERE screenshot_id IN
   (SELECT id FROM screenshot WHERE uri LIKE '%$(basename "$first")')"
status=0
/usr/bin/time -f "%M" -o "$work/export.rss" "$kestrova" export --to "$work/movies" \
  >/dev/null 2>"$work/export.err" || status=$?
/usr/bin/time -f "%M" -o "$work/record.rss" "$kestrova" record --interval 3 --duration 20 \
  >/dev/null 2>&1 || true
echo "export: exit status $status, peak resident $(($(tail -1 "$work/export.rss") / 1024)) MB;" \
  "$(grep -m1 -o 'is [0-9]* MB, more than[^;]*' "$work/export.err" || echo 'no size refusal logged')"
sparse_state=$(sqlite3 "$XDG_DATA_HOME/Kestrova/Tessaly.sqlite" \
  "SELECT coalesce(s.text_state, 'unread') FROM slice s JOIN screenshot sc ON sc.id = s.screenshot_id
   WHERE sc.uri LIKE '%$(basename "$first")'")
echo "record (text reader) for 20 s: peak resident $(($(tail -1 "$work/record.rss") / 1024)) MB;" \
  "the sparse capture's text state: $sparse_state (2: marked unreadable)"

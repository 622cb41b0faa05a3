#!/usr/bin/env bash
# Exit soak: runs `kestrova export`, `kestrova record --duration`,
# `kestrova search` and `kestrova compact` again and again beside busy
# loops, and counts the runs
# that did not end with their own exit status (an abort, a crash, a signal).
# Busy loops stretch the moments between a command's last line and its exit,
# where a worker still running under exit() makes it abort.
#
#  - EXPORTS runs of export (default 100), RECORDS runs of record with a
#    duration (default 10), SEARCHES runs of search (default 20), COMPACTS
#    runs of compact (default 20, every capture old enough, half of them a
#    dry run);
#  - BUSY loops (default 2) keep the processors busy meanwhile.
#
# usage: tests/soak/exit-soak.sh [BUILD_DIR]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
cd "$(dirname "$0")/../.."
kestrova="$build_dir/app/kestrova"
exports=${EXPORTS:-100}
records=${RECORDS:-10}
searches=${SEARCHES:-20}
compacts=${COMPACTS:-20}
busy=${BUSY:-2}
[ -x "$kestrova" ] || { echo "error: $kestrova is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrova-exit-soak.XXXXXX)
busy_pids=()
source scripts/lib/xvfb.sh
cleanup() {
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
# Without a display of its own the soak uses the one it was started with.
if [ -z "${DISPLAY:-}" ] || [ -n "${EXIT_SOAK_OWN_XVFB:-}" ]; then
  start_private_xvfb "$work"
fi
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/captures" "$work/movies"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
"$kestrova" folder "$work/captures" >/dev/null

# A few captures of today for the exports to read.
"$kestrova" record --interval 1 --duration 2.5 >/dev/null 2>"$work/seed.err" || {
  echo "error: the first recording failed:" >&2
  cat "$work/seed.err" >&2
  exit 1
}

for ((i = 0; i < busy; i++)); do
  (while :; do :; done) &
  busy_pids+=($!)
done

aborts=0
unexpected=0
# run NAME ALLOWED_STATUSES COMMAND...: an abort is a status of 128 or more
# (134 for SIGABRT), or a "double free" or sanitizer line on standard error.
run() {
  local name=$1 allowed=$2 status=0
  shift 2
  "$@" >/dev/null 2>"$work/stderr" || status=$?
  if [ "$status" -ge 128 ] || grep -qE 'double free|corrupted|Sanitizer' "$work/stderr"; then
    aborts=$((aborts + 1))
    echo "$name: exit status $status" >&2
    tail -n 5 "$work/stderr" >&2
  elif [[ " $allowed " != *" $status "* ]]; then
    unexpected=$((unexpected + 1))
    echo "$name: exit status $status, expected one of: $allowed" >&2
    tail -n 5 "$work/stderr" >&2
  fi
}

started=$(date +%s)
for ((i = 1; i <= exports; i++)); do
  run "export $i" 0 "$kestrova" export --to "$work/movies"
  rm -f "$work/movies"/daily-*
done
for ((i = 1; i <= records; i++)); do
  run "record $i" 0 "$kestrova" record --interval 1 --duration 1.5
done
for ((i = 1; i <= searches; i++)); do
  # No text may have been read yet: "no match" is an ordinary answer.
  run "search $i" "0 1" "$kestrova" search kestrova
done
for ((i = 1; i <= compacts; i++)); do
  # Whether anything is old enough and read yet, an ordinary run ends with 0.
  if ((i % 2)); then
    run "compact $i" 0 "$kestrova" compact --older-than 0 --dry-run
  else
    run "compact $i" 0 "$kestrova" compact --older-than 0
  fi
done
elapsed=$(($(date +%s) - started))

echo "exit soak: $exports exports, $records recordings, $searches searches," \
  "$compacts compactions beside $busy busy loops, ${elapsed}s: $aborts aborts, $unexpected other unexpected exit statuses"
if [ "$aborts" -ne 0 ] || [ "$unexpected" -ne 0 ]; then
  echo "FAILED" >&2
  exit 1
fi
echo "passed"

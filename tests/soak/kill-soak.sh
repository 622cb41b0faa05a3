#!/usr/bin/env bash
# Reliability soak: kills `kestrova record` with SIGKILL again and again and
# checks that nothing is lost or left half-done.
#
#  - RANDOM_KILLS runs (default 50) are killed at a random moment;
#  - HOOK_KILLS runs (default 20) kill themselves exactly between a capture
#    file's rename and its row (KESTROVA_HALT_AFTER_CAPTURE_FILE);
#  - after every run, `PRAGMA integrity_check` on the index must answer ok;
#  - after a last clean start, every capture file has its row, every row its
#    file, and no temporary file is left.
#
# usage: tests/soak/kill-soak.sh [BUILD_DIR]
set -euo pipefail
build_dir=$(realpath "${1:-build}")
cd "$(dirname "$0")/../.."
kestrova="$build_dir/app/kestrova"
random_kills=${RANDOM_KILLS:-50}
hook_kills=${HOOK_KILLS:-20}
[ -x "$kestrova" ] || { echo "error: $kestrova is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/kestrova-soak.XXXXXX)
source scripts/lib/xvfb.sh
cleanup() {
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
start_private_xvfb "$work"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/captures"
chmod 700 "$XDG_RUNTIME_DIR"
index="$XDG_DATA_HOME/Kestrova/Tessaly.sqlite"
captures="$work/captures/Kestrova"
"$kestrova" folder "$work/captures" >/dev/null

failures=0
check_integrity() {
  local answer
  answer=$(sqlite3 "$index" 'PRAGMA integrity_check' 2>&1 || true)
  if [ "$answer" != ok ]; then
    echo "run $1: integrity_check answered: $answer" >&2
    failures=$((failures + 1))
  fi
}

# One recorder run, killed after `delay` seconds (random kills) or by its own
# hook at the given capture (hook kills).
run_once() {
  local run=$1 mode=$2
  if [ "$mode" = random ]; then
    "$kestrova" record --interval 1 >/dev/null 2>"$work/stderr" &
    local pid=$!
    sleep "$(awk -v seed="$RANDOM" 'BEGIN { srand(seed); printf "%.2f", 0.2 + rand() * 2.8 }')"
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    local at=$((RANDOM % 3 + 1))
    KESTROVA_HALT_AFTER_CAPTURE_FILE="kill:$at" timeout 30 \
      "$kestrova" record --interval 1 >/dev/null 2>"$work/stderr" || true
  fi
  check_integrity "$run"
}

started=$(date +%s)
for ((i = 1; i <= random_kills; i++)); do run_once "random-$i" random; done
# Each hook kill leaves exactly one file without a row: count them.
rowless=0
for ((i = 1; i <= hook_kills; i++)); do
  run_once "hook-$i" hook
  files=$(find "$captures" -maxdepth 1 -name '*_screen_*.jpg' | wc -l)
  rows=$(sqlite3 "$index" 'SELECT count(*) FROM slice')
  [ "$files" -gt "$rows" ] && rowless=$((rowless + 1))
done

# The last start: a short clean recording, which indexes what the kills left.
"$kestrova" record --interval 1 --duration 1.5 >/dev/null 2>"$work/stderr" || {
  echo "the final start failed:" >&2
  cat "$work/stderr" >&2
  failures=$((failures + 1))
}
check_integrity final

find "$captures" -maxdepth 1 -name '*_screen_*.jpg' -printf '%f\n' | sort >"$work/files"
sqlite3 "$index" "SELECT uri FROM screenshot" | sed 's|.*/||' | sort >"$work/rows"
temporaries=$(find "$captures" -maxdepth 1 -name '.*_screen_*.jpg.*' | wc -l)
without_row=$(comm -23 "$work/files" "$work/rows" | wc -l)
without_file=$(comm -13 "$work/files" "$work/rows" | wc -l)
duplicates=$(uniq -d "$work/rows" | wc -l)
elapsed=$(($(date +%s) - started))

echo "kill soak: $random_kills random kills, $hook_kills kills between rename and row" \
  "($rowless of them left a file without a row before the next start), ${elapsed}s"
echo "captures: $(wc -l <"$work/files") files, $(wc -l <"$work/rows") rows;" \
  "files without row: $without_row, rows without file: $without_file," \
  "rows twice: $duplicates, temporary files: $temporaries, failed integrity checks: $failures"
if [ "$without_row" -ne 0 ] || [ "$without_file" -ne 0 ] || [ "$duplicates" -ne 0 ] ||
  [ "$temporaries" -ne 0 ] || [ "$failures" -ne 0 ]; then
  echo "FAILED" >&2
  exit 1
fi
echo "passed"

#!/usr/bin/env bash
# Desktop app benchmark: the whole app (window on screen, recording every 3
# seconds as it does after onboarding) beside the do-it-yourself way, a shell
# loop running scrot every 3 seconds, for the same time on a private Xvfb
# with a window manager. Reports CPU seconds, peak resident memory and the
# number of captures of each, and the app's ratios to the loop.
set -euo pipefail
out="$KESTROVA_BENCH_OUT/app.txt"
bin="$KESTROVA_BUILD_DIR/app/kestrova"
seconds=${KESTROVA_BENCH_APP_SECONDS:-45}
work=$(mktemp -d /tmp/kestrova-bench-app.XXXXXX)
xvfb_pid=
wm_pid=
cleanup() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$work/displayfd" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
read -r -t 20 display <"$work/displayfd"
export DISPLAY=":$display"
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$work/app" "$work/loop"
chmod 700 "$XDG_RUNTIME_DIR"
openbox --sm-disable >/dev/null 2>&1 &
wm_pid=$!

# A user who went through onboarding: folder chosen, tutorial seen.
"$bin" folder "$work/app" >/dev/null
printf 'hasViewedTutorial=true\n' >>"$XDG_CONFIG_HOME/Kestrova/Kestrova.conf"

measure() { # LABEL COMMAND...
  local label=$1
  shift
  # The last line of the time file holds the figures (a status line may come first).
  /usr/bin/time -f "%U %S %M" -o "$work/$label.time" timeout -s TERM "$seconds" "$@" >/dev/null 2>&1 || true
}

measure app "$bin"
measure loop bash -c 'while :; do scrot -q 75 "$0/$(date +%s%N).jpg"; sleep 3; done' "$work/loop"

report() { # LABEL NAME FOLDER
  local user sys rss count
  read -r user sys rss < <(tail -n1 "$work/$1.time")
  count=$(find "$3" -name '*.jpg' | wc -l)
  printf '%-24s cpu %6.2f s   peak rss %7d KiB   captures %3d\n' "$2" "$(echo "$user + $sys" | bc)" "$rss" "$count"
}

: >"$out"
{
  echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)"
  echo "screen 1920x1080, every 3 s for $seconds s, window on screen, openbox"
  report app "kestrova desktop app" "$work/app"
  report loop "scrot loop" "$work/loop"
  read -r au as am < <(tail -n1 "$work/app.time")
  read -r lu ls lm < <(tail -n1 "$work/loop.time")
  echo "ratio app/loop: cpu $(echo "scale=2; ($au + $as) / ($lu + $ls + 0.001)" | bc), peak rss $(echo "scale=2; $am / $lm" | bc)"
} | tee -a "$out"

#!/usr/bin/env bash
# Views benchmark: the scrubber, the day list and the store at several sizes
# of archive, beside what a user would otherwise run to look at a screenshot
# (ffmpeg decoding and scaling the same JPEG) and beside a plain full decode,
# and the whole app's resident memory with the scrubber open over "All Time".
#
# KESTROVA_BENCH_SIZES: comma-separated numbers of captures, with K or M
# (default 1M; 1M,10M,30M gives the growth table). Seeded stores are kept in
# KESTROVA_BENCH_CACHE (default /tmp/kestrova-bench-cache) between runs:
# 30M captures take about 5 GB there and a long while to seed once.
set -euo pipefail
out="$KESTROVA_BENCH_OUT/views.txt"
bench="$KESTROVA_BUILD_DIR/bench/views/bench_views"
app="$KESTROVA_BUILD_DIR/app/kestrova"
if [ ! -x "$bench" ]; then
  echo "views benchmark not built (needs the GUI build)" | tee "$out"
  exit 0
fi
sizes=${KESTROVA_BENCH_SIZES:-1M}
cache_root=${KESTROVA_BENCH_CACHE:-/tmp/kestrova-bench-cache}
work=$(mktemp -d /tmp/kestrova-bench-views.XXXXXX)
trap 'rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen TZ=UTC LC_ALL=C.UTF-8
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$cache_root"
chmod 700 "$XDG_RUNTIME_DIR"

captures() { # 1M -> 1000000, 500K -> 500000
  local n=${1^^}
  case $n in
    *M) echo $((${n%M} * 1000000)) ;;
    *K) echo $((${n%K} * 1000)) ;;
    *) echo "$n" ;;
  esac
}

# The real app on a store: main window in the scrubber ("All Time"), as after
# onboarding; resident memory once it has settled, in MiB.
app_rss() { # CACHE
  [ -x "$app" ] || { echo "-"; return; }
  local home="$work/app-home" pid rss=0 peak=0
  rm -rf "$home"
  mkdir -p "$home/config/Kestrova"
  printf 'hasViewedTutorial=true\n' >"$home/config/Kestrova/Kestrova.conf"
  XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$1" "$app" >/dev/null 2>&1 &
  pid=$!
  sleep "${KESTROVA_BENCH_APP_SETTLE:-15}"
  if [ -r "/proc/$pid/status" ]; then
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
    peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$((rss / 1024)) $((peak / 1024))"
}

: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs)" | tee -a "$out"
: >"$work/table"
for size in ${sizes//,/ }; do
  n=$(captures "$size")
  cache="$cache_root/views-$n"
  echo | tee -a "$out"
  echo "== $size captures ($n)" | tee -a "$out"
  # Log lines go to standard output; the figures to standard error.
  "$bench" seed "$cache" "$n" 2>&1 >/dev/null | tee -a "$out"
  # The offscreen platform's notes about window hints are not figures.
  "$bench" measure "$cache" "$n" 2>&1 >/dev/null | grep -v 'propagateSizeHints' | tee "$work/run" | grep -v '^RESULT' | tee -a "$out"
  read -r rss peak < <(app_rss "$cache")
  echo "app with the scrubber open over All Time: rss $rss MiB, peak $peak MiB" | tee -a "$out"
  store_mib=$(du -cm "$cache/Kestrova" | tail -n1 | cut -f1)
  {
    echo "size $size"
    awk '/^RESULT/ {print $2, $3}' "$work/run"
    echo "app_rss_mib $rss"
    echo "app_rss_peak_mib $peak"
    echo "store_mib $store_mib"
  } >"$work/result-$n"
  echo "$work/result-$n" >>"$work/table"
done

# The sizes side by side, so growth can be read along each row.
{
  echo
  echo "growth with the archive (medians unless marked; ms, MiB)"
  awk '
    FNR == 1 { col++ }
    { if (!($1 in seen)) { seen[$1] = 1; order[++rows] = $1 } value[$1, col] = $2 }
    END {
      for (r = 1; r <= rows; r++) {
        printf "%-30s", order[r]
        for (c = 1; c <= col; c++) printf " %12s", value[order[r], c]
        printf "\n"
      }
    }' $(cat "$work/table")
} | tee -a "$out"

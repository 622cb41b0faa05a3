#!/usr/bin/env bash
# Archive benchmark: a scripted desktop session on a private 1920x1080 Xvfb
# (typing in a dark terminal, reading a manual page by page, a photo, window
# switches, quiet spells, an editor in a light and a dark theme), recorded by
# the real `kestrova record`, then compacted with each candidate codec. Each
# capture stands for 3 s of a person's work: the session moves one step per
# capture. Printed as ratios in one run, per codec:
#   size     distinct JPEG bytes / archive bytes (target: at least 15)
#   psnr     lowest and mean PSNR of the archive against the JPEGs (>= 42 dB)
#   cpu/h    compaction CPU (write + decode back + compare) per recorded hour
#            (target: at most 60 s), and the same for ffmpeg encoding alone
#   rss      peak resident memory of the compaction (at most 200 MB)
#   jump     one archived capture on screen after a random jump, median/max
#   step     the same stepping to the next capture (targets: median 50 ms,
#            slowest 150 ms), against the JPEG it replaced.
#
# Environment: KESTROVA_BENCH_SCREEN (the X screen, default 1920x1080x24;
# 3840x2160x24 for the 4K figures), KESTROVA_BUILD_DIR (default: build), KESTROVA_BENCH_OUT
# (default: artifacts/bench), KESTROVA_BENCH_STEPS (captures, default 300),
# KESTROVA_BENCH_CODECS ("encoder:crf:key:preset:speed:group_kb[:x264/x265/
# svtav1 params with , for :] ..." to try others; group_kb "-" is the chosen
# group budget, params replace the chosen x264 settings, "none" for x264's
# own), KESTROVA_BENCH_CAPTURES (a folder: the session's captures are kept
# there, and reused when it exists). The default run prints the chosen
# setting ("chosen") beside the one it replaced ("before": crf 27, x264's
# psychovisual defaults, CABAC, no group budget).
# Then, unless KESTROVA_BENCH_REFERENCE=0, the same session as a user would
# make it with FFmpeg alone, every capture a frame: x264 veryfast crf 26 and
# SVT-AV1 preset 8 crf 38, a key frame every 60, with the same size ratio and
# PSNR against the JPEGs (the lowest picture and the mean).
#   passes   how many times the archive was written (pictures under the
#            target written again with more bits, heavy groups split);
#            "given up": pictures stayed under the target
#   boosted/keys  pictures written with more bits / key pictures added
set -euo pipefail
cd "$(dirname "$0")/../.."
build_dir=$(realpath "${KESTROVA_BUILD_DIR:-build}")
out_dir=${KESTROVA_BENCH_OUT:-$PWD/artifacts/bench}
steps=${KESTROVA_BENCH_STEPS:-300}
codecs=${KESTROVA_BENCH_CODECS:-"libx264:32:60:0:medium:- libx264:27:60:0:medium:0:none libx264:32:60:0:medium:0:psy=0,aq-strength=0.1 libsvtav1:40:60:8:-:0:scm=1"}
mkdir -p "$out_dir"
out="$out_dir/archive${KESTROVA_BENCH_SCREEN:+-${KESTROVA_BENCH_SCREEN%x24}}.txt"

kestrova="$build_dir/app/kestrova"
player="$build_dir/bench/archive/kestrova_bench_session"
tool="$build_dir/bench/archive/kestrova_bench_archive"
for binary in "$kestrova" "$player" "$tool"; do
  if [ ! -x "$binary" ]; then
    echo "archive bench: $binary is missing; build kestrova, kestrova_bench_session and kestrova_bench_archive" >&2
    exit 1
  fi
done

work=$(mktemp -d /tmp/kestrova-bench-archive.XXXXXX)
source scripts/lib/xvfb.sh
cleanup() {
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT
start_private_xvfb "$work" "${KESTROVA_BENCH_SCREEN:-1920x1080x24}"
unset WAYLAND_DISPLAY XDG_SESSION_TYPE
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$work/home" && chmod 700 "$XDG_RUNTIME_DIR"

MANWIDTH=110 man -P cat bash >"$work/manual.txt" 2>/dev/null || true
if [ ! -s "$work/manual.txt" ]; then cat README.md >"$work/manual.txt"; fi

: >"$out"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | xargs); load at start $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"
captures="$work/home/Kestrova"
kept=${KESTROVA_BENCH_CAPTURES:-}
if [ -n "$kept" ] && [ -d "$kept" ]; then
  echo "reusing the captures in $kept"
  captures=$kept
else
  echo "recording $steps captures of a scripted session (1 s apart, each 3 s of work) ..."
  "$kestrova" folder "$work/home" >/dev/null
  "$player" "$steps" 1000 "$work/manual.txt" &
  player_pid=$!
  sleep 1
  "$kestrova" record --interval 1 --duration "$steps" --backend x11 >"$work/record.log" 2>&1
  wait "$player_pid" || true
  if [ -n "$kept" ]; then cp -a "$captures" "$kept"; captures=$kept; fi
fi
total=$(find "$captures" -name '*.jpg' | wc -l)
distinct=$(find "$captures" -name '*.jpg' -printf '%i\n' | sort -u | wc -l)
jpeg_bytes=$(find "$captures" -name '*.jpg' -printf '%i %s\n' | sort -u | awk '{s+=$2} END {print s}')
recorded_s=$((total * 3))
echo "session: $total captures, $distinct distinct files, $((jpeg_bytes / 1024)) KB of JPEGs ($((jpeg_bytes / distinct / 1024)) KB each); stands for $((recorded_s / 60)) min of work" | tee -a "$out"

# ffmpeg's own encode of the same distinct pictures, for the CPU comparison.
mkdir -p "$work/distinct"
i=0
for f in $(find "$captures" -name '*.jpg' -printf '%i %p\n' | sort -k2 | awk '!seen[$1]++ {print $2}'); do
  ln "$f" "$work/distinct/$(printf '%06d' $i).jpg"; i=$((i + 1))
done

printf '%-34s %7s %13s %8s %8s %6s %15s %15s %15s %14s\n' codec size psnr_min/mean cpu/h ffmpeg/h rss_MB jump_ms step_ms jpeg_ms passes/boost/keys | tee -a "$out"
for codec in $codecs; do
  IFS=: read -r encoder crf key preset speed group params <<<"$codec"
  params=${params//,/:}
  label=$encoder
  case "$codec" in
    "libx264:32:60:0:medium:-") label="chosen $encoder" ;;
    "libx264:27:60:0:medium:0:none") label="before $encoder" ;;
  esac
  archive="$work/archive-$encoder-$crf-$key-$preset.mkv"
  rm -f "$archive"
  /usr/bin/time -f "%U %S %M" -o "$work/time.txt" \
    "$tool" compact "$captures" "$archive" "$encoder" "$crf" "$key" "$preset" "$speed" "$group" ${params:+"$params"} >"$work/compact.txt" 2>"$work/compact.err" || {
      echo "archive bench: $codec failed"; tail -5 "$work/compact.err"; continue; }
  read -r frames jpegs bytes psnr_min psnr_mean passes boosted keys <"$work/compact.txt"
  read -r user sys rss_kb <"$work/time.txt"
  read -r jump_med jump_max step_med step_max jpeg_med jpeg_max jc_med jc_max sc_med sc_max pc_med pc_max < <("$tool" show "$archive" "$captures")
  if [ "$encoder" = libsvtav1 ]; then
    ffopts=(-c:v libsvtav1 -preset "$preset" -crf "$crf" -g "$key")
  else
    ffopts=(-c:v "$encoder" -preset "$speed" -crf "$crf" -g "$key" -threads 1)
    ffparams=$params
    # The chosen x264 settings, as the archive writer gives them.
    [ "$encoder" = libx264 ] && [ -z "$params" ] && ffparams="psy=0:aq-strength=0.1:cabac=0"
    [ "$ffparams" = none ] && ffparams=
    [ -n "$ffparams" ] && ffopts+=("-${encoder#lib}-params" "$ffparams")
  fi
  /usr/bin/time -f "%U %S" -o "$work/fftime.txt" ffmpeg -v error -y -framerate 1 -i "$work/distinct/%06d.jpg" \
    "${ffopts[@]}" -pix_fmt yuv420p "$work/ffmpeg.mkv" 2>/dev/null
  read -r ffuser ffsys <"$work/fftime.txt"
  awk -v name="$label crf $crf key $key ${preset}/${speed} g=$group $params" -v jb="$jpegs" -v ab="$bytes" \
      -v passes="$passes" -v boosted="$boosted" -v keys="$keys" \
      -v pmin="$psnr_min" -v pmean="$psnr_mean" -v cpu="$(echo "$user + $sys" | bc)" -v ff="$(echo "$ffuser + $ffsys" | bc)" \
      -v rec="$recorded_s" -v rss="$rss_kb" -v jm="$jump_med" -v jx="$jump_max" -v sm="$step_med" -v sx="$step_max" \
      -v pm="$jpeg_med" -v px="$jpeg_max" -v jcm="$jc_med" -v jcx="$jc_max" -v scm="$sc_med" -v scx="$sc_max" \
      -v pcm="$pc_med" -v pcx="$pc_max" 'BEGIN {
    printf "%-34s %6.1fx %6.1f/%-6.1f %7.0fs %7.0fs %6.0f %7.1f/%-7.1f %7.1f/%-7.1f %7.1f/%-7.1f %14s\n",
      name, jb / ab, pmin, pmean, cpu * 3600 / rec, ff * 3600 / rec, rss / 1024, jm, jx, sm, sx, pm, px,
      (passes == 0 ? "given up" : passes "/" boosted "/" keys)
    printf "%-34s %7s %13s %8s %8s %6s %7.1f/%-7.1f %7.1f/%-7.1f %7.1f/%-7.1f\n",
      "  (the same in CPU ms)", "", "", "", "", "", jcm, jcx, scm, scx, pcm, pcx }' | tee -a "$out"
done
if [ "${KESTROVA_BENCH_REFERENCE:-1}" != 0 ]; then
  mkdir -p "$work/sequence"
  i=0
  for f in $(find "$captures" -name '*.jpg' -printf '%p\n' | sort); do
    ln -s "$f" "$work/sequence/$(printf '%06d' $i).jpg"; i=$((i + 1))
  done
  for reference in "libx264 veryfast crf 26:-c:v libx264 -preset veryfast -crf 26 -g 60" \
                   "libsvtav1 preset 8 crf 38:-c:v libsvtav1 -preset 8 -crf 38 -g 60"; do
    name=${reference%%:*}
    read -ra ffopts <<<"${reference#*:}"
    ffmpeg -v error -y -framerate 1 -i "$work/sequence/%06d.jpg" "${ffopts[@]}" -pix_fmt yuv420p \
      "$work/reference.mkv" 2>/dev/null
    bytes=$(stat -c %s "$work/reference.mkv")
    # The psnr filter's summary: "average:M min:N" over all three planes.
    read -r mean lowest < <(ffmpeg -v info -framerate 1 -i "$work/sequence/%06d.jpg" -i "$work/reference.mkv" \
      -lavfi "[0:v]format=yuv420p[a];[1:v]format=yuv420p[b];[a][b]psnr" -f null - 2>&1 |
      sed -n 's/.*PSNR y:.* average:\([0-9.inf]*\) min:\([0-9.inf]*\).*/\1 \2/p' | tail -1)
    awk -v name="ffmpeg alone: $name" -v jb="$jpeg_bytes" -v ab="$bytes" -v pmin="$lowest" -v pmean="$mean" \
      'BEGIN { printf "%-34s %6.1fx %6.1f/%-6.1f\n", name, jb / ab, pmin, pmean }' | tee -a "$out"
  done
fi
echo "load at end $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$out"

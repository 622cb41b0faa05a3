# A private virtual X server, sourced by test and benchmark scripts.

# kestrova_xvfb_start DIR [GEOMETRY]: starts Xvfb on a display number it picks
# itself and exports DISPLAY. Sets KESTROVA_XVFB_PID.
kestrova_xvfb_start() {
  local dir=$1 geometry=${2:-1280x800x24}
  rm -f "$dir/displayfd"
  mkfifo "$dir/displayfd"
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -noreset 3>"$dir/displayfd" >"$dir/xvfb.log" 2>&1 &
  KESTROVA_XVFB_PID=$!
  local display=
  read -r -t 20 display <"$dir/displayfd" || true
  if [ -z "$display" ]; then
    echo "error: Xvfb did not start; its log follows" >&2
    cat "$dir/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display"
}

kestrova_xvfb_stop() {
  if [ -n "${KESTROVA_XVFB_PID:-}" ]; then
    kill "$KESTROVA_XVFB_PID" 2>/dev/null || true
    wait "$KESTROVA_XVFB_PID" 2>/dev/null || true
    KESTROVA_XVFB_PID=
  fi
}

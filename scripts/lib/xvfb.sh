# Sourced by scripts that need a private X server: start_private_xvfb WORK
# [GEOMETRY] starts Xvfb on a display number it picks itself, exports DISPLAY
# and sets XVFB_PID; stop_private_xvfb ends it. WORK is a scratch folder for
# its pipe and log.
start_private_xvfb() {
  local work=$1 geometry=${2:-1280x800x24}
  rm -f "$work/displayfd"
  mkfifo "$work/displayfd"
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -noreset 3>"$work/displayfd" \
    >"$work/xvfb.log" 2>&1 &
  XVFB_PID=$!
  local display=
  read -r -t 20 display <"$work/displayfd" || true
  if [ -z "$display" ]; then
    echo "error: Xvfb did not start; its log follows" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display"
}

stop_private_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
}

# Sourced by scripts that need a private Wayland compositor: sway, headless,
# drawing in software, without input devices. start_private_sway WORK starts
# it as an unprivileged user (the system user kestrova-test, made when
# missing, when run as root; else the caller) with a runtime folder of its
# own, and exports WAYLAND_DISPLAY (an absolute path to its socket), SWAYSOCK,
# KESTROVA_SWAY_PID and KESTROVA_SWAY_USER; stop_private_sway ends it. WORK is
# a scratch folder for its runtime folder, configuration and log.

. "$(dirname "${BASH_SOURCE[0]}")/daemon.sh"

kestrova_sway_user=kestrova-test

# The user sway runs as: never root, which compositors refuse or should.
kestrova_sway_ensure_user() {
  if [ "$(id -u)" -ne 0 ]; then
    id -un
    return 0
  fi
  # Tests start side by side: another one may be making the user right now
  # (useradd then finds it there, or /etc/passwd locked).
  local tries=0
  until id -u "$kestrova_sway_user" >/dev/null 2>&1; do
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$kestrova_sway_user" >/dev/null 2>&1 && break
    tries=$((tries + 1))
    [ $tries -lt 50 ] || return 1
    sleep 0.1
  done
  echo "$kestrova_sway_user"
}

# Sway names its sockets itself (wayland-N, sway-ipc.UID.PID.sock); the
# runtime folder is its alone, so the first of each is the one.
kestrova_sway_ready() {
  local runtime=$1 socket
  for socket in "$runtime"/sway-ipc.*.sock; do
    [ -S "$socket" ] && SWAYSOCK=$socket swaymsg -t get_version >/dev/null 2>&1 || return 1
  done
  for socket in "$runtime"/wayland-*; do
    [ -S "$socket" ] && return 0
  done
  return 1
}

# start_private_sway WORK [CONFIG_LINES...]: each further argument is one
# more line of sway's configuration (e.g. "output HEADLESS-1 bg pic.png fill").
start_private_sway() {
  local work=$1
  shift
  KESTROVA_SWAY_USER=$(kestrova_sway_ensure_user) || {
    echo "error: cannot make the user $kestrova_sway_user for sway" >&2
    return 1
  }
  local runtime="$work/sway-runtime"
  mkdir -p "$runtime"
  chmod 700 "$runtime"
  # The scratch folder must be passable for the compositor's user; its
  # runtime folder stays private to that user.
  chmod 711 "$work"
  [ "$(id -u)" -ne 0 ] || chown "$KESTROVA_SWAY_USER:" "$runtime"
  {
    echo "output HEADLESS-1 resolution 1920x1080 position 0 0"
    echo "xwayland disable"
    echo "default_border none"
    echo "seat * hide_cursor 1"
    local line
    for line in "$@"; do echo "$line"; done
  } >"$work/sway.config"
  chmod 644 "$work/sway.config"
  local as_user=()
  [ "$(id -u)" -ne 0 ] || as_user=(setpriv --reuid="$KESTROVA_SWAY_USER"
    --regid="$(id -g "$KESTROVA_SWAY_USER")" --init-groups --)
  env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK XDG_RUNTIME_DIR="$runtime" \
    WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
    "${as_user[@]}" sway --config "$work/sway.config" >"$work/sway.log" 2>&1 &
  KESTROVA_SWAY_PID=$!
  kestrova_wait_for_daemon "$KESTROVA_SWAY_PID" "$work/sway.log" sway \
    kestrova_sway_ready "$runtime" || return 1
  local socket
  for socket in "$runtime"/sway-ipc.*.sock; do export SWAYSOCK=$socket; done
  for socket in "$runtime"/wayland-*; do
    [ -S "$socket" ] && export WAYLAND_DISPLAY=$socket
  done
  export KESTROVA_SWAY_PID KESTROVA_SWAY_USER
}

stop_private_sway() {
  if [ -n "${KESTROVA_SWAY_PID:-}" ]; then
    kill "$KESTROVA_SWAY_PID" 2>/dev/null || true
    wait "$KESTROVA_SWAY_PID" 2>/dev/null || true
    KESTROVA_SWAY_PID=
  fi
}

#!/usr/bin/env bash
# Runs one command in a desktop session of its own: a private session bus
# (nothing activatable on it), a private XDG_RUNTIME_DIR, and PipeWire with
# WirePlumber. Everything started here is stopped when the command ends,
# however it ends. Tests that run side by side each get their own.
# usage: scripts/with-pipewire-session.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/dbus.sh"
. "$here/lib/pipewire.sh"

session=$(mktemp -d /tmp/kestrova-session.XXXXXX)
chmod 700 "$session"
cleanup() {
  kestrova_pipewire_stop
  kestrova_dbus_stop
  rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -m 700 "$session/runtime"
export XDG_RUNTIME_DIR="$session/runtime"
unset WAYLAND_DISPLAY PIPEWIRE_REMOTE
kestrova_dbus_start "$session"
kestrova_pipewire_start

status=0
"$@" || status=$?
exit $status

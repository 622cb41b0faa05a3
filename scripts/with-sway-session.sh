#!/usr/bin/env bash
# Runs one command beside a compositor of its own: sway, headless, drawing in
# software, run as an unprivileged user (see lib/sway.sh). The command gets
# WAYLAND_DISPLAY and SWAYSOCK of that sway, KESTROVA_SWAY_PID, and
# KESTROVA_SWAY_PICTURES, a folder the compositor's user can read pictures
# from (for `swaymsg output NAME bg FILE fill`). Everything started here is
# stopped when the command ends, however it ends.
# usage: scripts/with-sway-session.sh COMMAND [ARGS...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/sway.sh"

session=$(mktemp -d /tmp/kestrova-sway.XXXXXX)
cleanup() {
  stop_private_sway
  rm -rf "$session"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_private_sway "$session"
mkdir -m 711 "$session/pictures"
export KESTROVA_SWAY_PICTURES="$session/pictures"

status=0
"$@" || status=$?
exit $status

# Private D-Bus session bus, sourced by test and benchmark scripts.
#
# The bus's configuration lists no service directories, so nothing is ever
# activated on it: a desktop service installed on this machine (the real
# xdg-desktop-portal, for one) cannot answer in place of a test's stand-in.

. "$(dirname "${BASH_SOURCE[0]}")/daemon.sh"

# kestrova_dbus_start DIR: starts the bus with its socket in DIR and exports
# DBUS_SESSION_BUS_ADDRESS. Sets KESTROVA_DBUS_PID.
kestrova_dbus_start() {
  local dir=$1
  cat >"$dir/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$dir/session-bus.conf" --nofork --nopidfile >"$dir/dbus.log" 2>&1 &
  KESTROVA_DBUS_PID=$!
  kestrova_wait_for_daemon "$KESTROVA_DBUS_PID" "$dir/dbus.log" \
    "the private D-Bus session bus" test -S "$dir/session-bus" || return 1
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session-bus"
}

kestrova_dbus_stop() {
  if [ -n "${KESTROVA_DBUS_PID:-}" ]; then
    kill "$KESTROVA_DBUS_PID" 2>/dev/null || true
    wait "$KESTROVA_DBUS_PID" 2>/dev/null || true
    KESTROVA_DBUS_PID=
  fi
}

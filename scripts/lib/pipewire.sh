# Private PipeWire and WirePlumber daemons, sourced by test and benchmark
# scripts. They use $XDG_RUNTIME_DIR for their sockets, so each caller gives
# them a private one; the session bus should be private too (lib/dbus.sh).

. "$(dirname "${BASH_SOURCE[0]}")/daemon.sh"

# WirePlumber publishes its "default" metadata once its policy runs.
kestrova_wireplumber_ready() {
  pw-cli ls Metadata 2>/dev/null | grep -q '"default"'
}

# kestrova_pipewire_start: starts PipeWire, then WirePlumber, and returns
# once WirePlumber is linking streams. Sets KESTROVA_PIPEWIRE_PID and
# KESTROVA_WIREPLUMBER_PID; the daemons' logs go to $XDG_RUNTIME_DIR/*.log.
kestrova_pipewire_start() {
  local runtime=${XDG_RUNTIME_DIR:?XDG_RUNTIME_DIR must be a private folder}
  # No real-time scheduling requests (nobody answers them on a private bus)
  # and no other audio servers' protocols.
  PIPEWIRE_DEBUG=1 pipewire >"$runtime/pipewire.log" 2>&1 &
  KESTROVA_PIPEWIRE_PID=$!
  kestrova_wait_for_daemon "$KESTROVA_PIPEWIRE_PID" "$runtime/pipewire.log" PipeWire \
    test -S "$runtime/pipewire-0" || return 1
  WIREPLUMBER_DEBUG=1 wireplumber >"$runtime/wireplumber.log" 2>&1 &
  KESTROVA_WIREPLUMBER_PID=$!
  kestrova_wait_for_daemon "$KESTROVA_WIREPLUMBER_PID" "$runtime/wireplumber.log" WirePlumber \
    kestrova_wireplumber_ready || return 1
  export KESTROVA_PIPEWIRE_PID KESTROVA_WIREPLUMBER_PID
}

kestrova_pipewire_stop() {
  local pid
  for pid in "${KESTROVA_WIREPLUMBER_PID:-}" "${KESTROVA_PIPEWIRE_PID:-}"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  KESTROVA_WIREPLUMBER_PID=
  KESTROVA_PIPEWIRE_PID=
}

# Private PipeWire and WirePlumber daemons, sourced by test and benchmark
# scripts. They use $XDG_RUNTIME_DIR for their sockets, so each caller gives
# them a private one; the session bus should be private too (lib/dbus.sh).

# kestrova_pipewire_start: starts PipeWire, then WirePlumber, and returns
# once WirePlumber is linking streams. Sets KESTROVA_PIPEWIRE_PID and
# KESTROVA_WIREPLUMBER_PID; the daemons' logs go to $XDG_RUNTIME_DIR/*.log.
kestrova_pipewire_start() {
  local runtime=${XDG_RUNTIME_DIR:?XDG_RUNTIME_DIR must be a private folder}
  # No real-time scheduling requests (nobody answers them on a private bus)
  # and no other audio servers' protocols.
  PIPEWIRE_DEBUG=1 pipewire >"$runtime/pipewire.log" 2>&1 &
  KESTROVA_PIPEWIRE_PID=$!
  local tries=0
  until [ -S "$runtime/pipewire-0" ]; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 "$KESTROVA_PIPEWIRE_PID" 2>/dev/null; then
      echo "error: PipeWire did not start; its log follows" >&2
      cat "$runtime/pipewire.log" >&2
      return 1
    fi
    sleep 0.05
  done
  WIREPLUMBER_DEBUG=1 wireplumber >"$runtime/wireplumber.log" 2>&1 &
  KESTROVA_WIREPLUMBER_PID=$!
  # WirePlumber publishes its "default" metadata once its policy runs.
  tries=0
  until pw-cli ls Metadata 2>/dev/null | grep -q '"default"'; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 "$KESTROVA_WIREPLUMBER_PID" 2>/dev/null; then
      echo "error: WirePlumber did not start; its log follows" >&2
      cat "$runtime/wireplumber.log" >&2
      return 1
    fi
    sleep 0.05
  done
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

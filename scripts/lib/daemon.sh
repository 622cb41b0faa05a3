# Waiting for a daemon started in the background, sourced by lib/dbus.sh and
# lib/pipewire.sh.

# kestrova_wait_for_daemon PID LOG NAME CHECK...: returns once the command
# CHECK... succeeds. Fails, printing the daemon's LOG, when the process PID
# has ended or 10 s have passed.
kestrova_wait_for_daemon() {
  local pid=$1 log=$2 name=$3
  shift 3
  local tries=0
  until "$@"; do
    tries=$((tries + 1))
    if [ $tries -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "error: $name did not start; its log follows" >&2
      cat "$log" >&2
      return 1
    fi
    sleep 0.05
  done
}

#!/usr/bin/env bash
# Launcher search benchmark: GNOME Shell's questions to `kestrova
# search-provider` (started as the bus starts it) over 1,000,000 indexed
# captures, typed letter by letter, beside `kestrova search` run as a process
# for the same words; an empty answer without a capture folder; the
# thumbnail of a full-HD capture. The store is the text index benchmark's
# (made once, reused: bench_textindex scale).
set -euo pipefail
out="$KESTROVA_BENCH_OUT/launcher.txt"
work=$(mktemp -d /tmp/kestrova-bench-launcher.XXXXXX)
source "$(dirname "$0")/../../scripts/lib/dbus.sh"
trap 'kestrova_dbus_stop; rm -rf "$work"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
store="$KESTROVA_BENCH_OUT/textindex-scale.sqlite"
captures=${KESTROVA_TEXT_SCALE_CAPTURES:-1000000}
if [ ! -s "$store" ]; then
  "$KESTROVA_BUILD_DIR/bench/textindex/bench_textindex" scale "$store" "$captures" >/dev/null 2>&1
fi
kestrova_dbus_start "$work"
"$KESTROVA_BUILD_DIR/bench/launcher/bench_launcher" "$store" "$KESTROVA_BUILD_DIR/app/kestrova" \
  "$work" 2>&1 >/dev/null | tee "$out"

# A provider not running yet: the bus starts it for the first question (and
# it opens the index then), beside the same question to the running
# provider, both asked with gdbus. Five rounds, the provider stopped after
# each first question.
activation="$work/activation"
mkdir -p "$activation/services" "$work/home/runtime"
cat >"$activation/services/app.kestrova.Kestrova.SearchProvider.service" <<SERVICE
[D-BUS Service]
Name=app.kestrova.Kestrova.SearchProvider
Exec=$KESTROVA_BUILD_DIR/app/kestrova search-provider
SERVICE
cat >"$activation/bus.conf" <<CONF
<busconfig><type>session</type><listen>unix:path=$activation/bus</listen><auth>EXTERNAL</auth>
<servicedir>$activation/services</servicedir>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/>
<allow own="*"/></policy></busconfig>
CONF
env -u DBUS_SESSION_BUS_ADDRESS XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  dbus-daemon --config-file="$activation/bus.conf" --nofork --nopidfile >"$activation/log" 2>&1 &
activation_bus=$!
trap 'kill $activation_bus 2>/dev/null; kestrova_dbus_stop; rm -rf "$work"' EXIT
kestrova_wait_for_daemon "$activation_bus" "$activation/log" "the activating bus" test -S "$activation/bus"
ask() {
  DBUS_SESSION_BUS_ADDRESS="unix:path=$activation/bus" gdbus call --session \
    --dest app.kestrova.Kestrova.SearchProvider --object-path /app/kestrova/Kestrova/SearchProvider \
    --method org.gnome.Shell.SearchProvider2.GetInitialResultSet "['$1']" >/dev/null
}
ms() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
started=() running=()
for word in server request timeout deploy branch; do
  t=$(date +%s%N); ask "$word"; started+=("$(ms "$t")")
  t=$(date +%s%N); ask "${word}s"; running+=("$(ms "$t")")
  pid=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$activation/bus" busctl --user call \
    org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s app.kestrova.Kestrova.SearchProvider | cut -d' ' -f2)
  kill "$pid"
  while DBUS_SESSION_BUS_ADDRESS="unix:path=$activation/bus" busctl --user status \
    app.kestrova.Kestrova.SearchProvider >/dev/null 2>&1; do sleep 0.05; done
done
{
  echo "  first question, the bus starting the provider (gdbus):  ${started[*]} ms"
  echo "  the next question to the running provider (gdbus):      ${running[*]} ms"
} | tee -a "$out"

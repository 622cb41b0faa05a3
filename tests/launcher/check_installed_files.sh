#!/bin/sh
# Installs a build into a temporary prefix and checks that every file the
# desktop reads is where it looks for it, and that the launchers' files name
# one another rightly: GNOME Shell's provider file names the desktop entry
# and the bus name the service file starts, KRunner's plugin names that bus
# name too, and the service file starts the installed program. A package
# built in the same folder must hold the same files under /usr.
# usage: check_installed_files.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d /tmp/kestrova-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "FAIL: $*"; exit 1; }
expected="bin/kestrova
share/applications/app.kestrova.Kestrova.desktop
share/metainfo/app.kestrova.Kestrova.metainfo.xml
share/icons/hicolor/scalable/apps/kestrova.svg
share/icons/hicolor/256x256/apps/kestrova.png
share/gnome-shell/search-providers/app.kestrova.Kestrova.search-provider.ini
share/dbus-1/services/app.kestrova.Kestrova.SearchProvider.service
share/krunner/dbusplugins/kestrova-runner.desktop
share/doc/kestrova/README.md"
for file in $expected; do
  [ -f "$prefix/$file" ] || fail "not installed: $file"
done
[ -x "$prefix/bin/kestrova" ] || fail "bin/kestrova is not executable"

value() { grep "^$2=" "$1" | head -n 1 | cut -d= -f2-; }
provider="$prefix/share/gnome-shell/search-providers/app.kestrova.Kestrova.search-provider.ini"
service="$prefix/share/dbus-1/services/app.kestrova.Kestrova.SearchProvider.service"
runner="$prefix/share/krunner/dbusplugins/kestrova-runner.desktop"
[ "$(value "$provider" DesktopId)" = app.kestrova.Kestrova.desktop ] || fail "DesktopId"
[ -f "$prefix/share/applications/$(value "$provider" DesktopId)" ] || fail "provider's entry"
[ "$(value "$provider" BusName)" = "$(value "$service" Name)" ] || fail "BusName is not the service"
[ "$(value "$provider" ObjectPath)" = /app/kestrova/Kestrova/SearchProvider ] || fail "ObjectPath"
[ "$(value "$provider" Version)" = 2 ] || fail "Version"
[ "$(value "$runner" X-Plasma-DBusRunner-Service)" = "$(value "$service" Name)" ] ||
  fail "the runner's service is not the service"
[ "$(value "$runner" X-Plasma-DBusRunner-Path)" = /app/kestrova/Kestrova/Runner ] || fail "runner path"
[ "$(value "$service" Exec)" = "$prefix/bin/kestrova search-provider" ] ||
  fail "service Exec is '$(value "$service" Exec)'"
"$prefix/bin/kestrova" --help | grep -q '^  search-provider' || fail "kestrova has no search-provider"

# The package, when one was built from this build.
deb=$(ls -t "$build"/kestrova_*_amd64.deb 2>/dev/null | head -n 1 || true)
if [ -n "$deb" ]; then
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for file in $expected; do
    packaged="./usr/$file"
    echo "$listing" | grep -qx "$packaged" || fail "not in $(basename "$deb"): /usr/$file"
  done
  dpkg-deb -I "$deb" | grep -q '^ Depends: .*libqt6core6' || fail "Depends lacks libqt6core6"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/dbus-1/services/app.kestrova.Kestrova.SearchProvider.service |
    grep -qx 'Exec=/usr/bin/kestrova search-provider' || fail "the package's service Exec"
  echo "package $(basename "$deb") holds them too"
fi
echo "installed files where the desktop looks for them"

#!/bin/sh
# Installs the desktop component of a build into a temporary prefix and
# validates what software centres and menus read: the desktop entry (no
# error, warning or hint, so one main category) and the AppStream metainfo.
# usage: check_desktop_files.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d /tmp/kestrova-desktop.XXXXXX)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --component desktop --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/app.kestrova.Kestrova.desktop"
metainfo="$prefix/share/metainfo/app.kestrova.Kestrova.metainfo.xml"
for file in "$entry" "$metainfo" "$prefix/share/icons/hicolor/scalable/apps/kestrova.svg" \
  "$prefix/share/icons/hicolor/256x256/apps/kestrova.png"; do
  [ -f "$file" ] || { echo "not installed: $file"; exit 1; }
done
report=$(desktop-file-validate "$entry" 2>&1) || true
if [ -n "$report" ]; then
  echo "desktop-file-validate:"; echo "$report"; exit 1
fi
appstreamcli validate --no-net --strict "$metainfo"
echo "desktop entry and metainfo valid"

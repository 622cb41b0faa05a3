#!/usr/bin/env bash
# Installs the Debian/Ubuntu packages Kestrova needs to build, run, test and
# benchmark. Only packages that are missing are installed; works as root or
# through sudo.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # libraries
  qt6-base-dev qt6-base-dev-tools libqt6svg6 qt6-qpa-plugins libgl-dev
  libsqlite3-dev libturbojpeg0-dev libxxhash-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-damage0-dev libxcb-xfixes0-dev
  # Wayland: the ScreenCast portal's frames come through PipeWire; the window
  # itself runs as a native Wayland client
  libpipewire-0.3-dev libspa-0.2-dev qt6-wayland
  # wlroots desktops: the screen-copy and toplevel protocols are spoken
  # directly (the client library and its code generator)
  libwayland-dev libwayland-bin wayland-protocols
  # text recognition
  libtesseract-dev tesseract-ocr-eng
  # headless display, window manager and input for tests
  xvfb xauth x11-xserver-utils openbox xdotool
  # private session and system buses, PipeWire and its session manager
  dbus dbus-daemon pipewire pipewire-bin wireplumber
  # a real wlroots compositor and portal for the end-to-end Wayland run
  sway swaybg grim xdg-desktop-portal xdg-desktop-portal-wlr
  # validators for the desktop entry and the AppStream metainfo; a small
  # vfat image for file systems without hard links
  desktop-file-utils appstream dosfstools
  # fonts and icons so windows render like on a desktop
  fonts-dejavu-core adwaita-icon-theme
  # the sheet's "Timelapse Created" title carries an emoji
  fonts-noto-color-emoji
  # tools the benchmarks compare against
  scrot ffmpeg time tesseract-ocr
  # grim of Debian 12 writes no JPEG: the wlroots benchmark pipes it into cjpeg
  libjpeg-turbo-progs
  # the reliability soak checks the index with SQLite's own shell
  sqlite3
  # `make package`: the package's Depends come from dpkg-shlibdeps
  dpkg-dev
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    sudo_cmd=(sudo)
  else
    echo "error: need root or sudo to install: ${missing[*]}" >&2
    exit 1
  fi
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

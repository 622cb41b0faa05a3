#!/usr/bin/env bash
# Installs the built Debian package on a system that never built Kestrova: a
# fresh Debian root made with debootstrap from Debian's mirror, where apt
# resolves the package's Depends. There it runs `kestrova` from the terminal
# and as the desktop entry starts it, then purges the package and checks that
# nothing of it is left (the user's own files excepted).
#
# Without debootstrap or a mirror it falls back to unpacking the package into
# a temporary root: every program and library it ships must find its shared
# libraries on this machine, `kestrova --version` must run from there, and
# dpkg installing and purging it in an empty root must leave nothing behind.
#
# usage: scripts/package-check.sh [BUILD_DIR]
#   KESTROVA_MIRROR   Debian mirror (default http://deb.debian.org/debian)
#   KESTROVA_SUITE    Debian release (default: this machine's)
#   KESTROVA_PACKAGE_CHECK=fallback   skip debootstrap
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."

deb=$(ls -t "$build"/kestrova_*_amd64.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  echo "package-check: no kestrova_*_amd64.deb in $build; run 'make package' first" >&2
  exit 1
fi
deb=$(readlink -f "$deb")
version=$(dpkg-deb -f "$deb" Version)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null 2>&1 || { echo "package-check: needs root or sudo" >&2; exit 1; }
  sudo_cmd=(sudo)
fi
as_root() { "${sudo_cmd[@]}" "$@"; }

work=$(mktemp -d /tmp/kestrova-package-check.XXXXXX)
root="$work/root"
mounted=()
cleanup() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    as_root umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  as_root rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "package-check: FAILED: $*" >&2; exit 1; }
step() { echo "package-check: $*"; }

# The package's own files, as installed paths.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's#^\./#/#' | grep -v '/$' >"$work/files"
step "$(basename "$deb") holds $(wc -l <"$work/files") files; Depends: $(dpkg-deb -f "$deb" Depends)"

fallback() {
  step "fallback: unpacking into a temporary root and resolving libraries on this machine"
  local unpacked="$work/unpacked"
  dpkg-deb -x "$deb" "$unpacked"
  local missing=0
  while IFS= read -r file; do
    [ -f "$unpacked$file" ] || continue
    if file -b "$unpacked$file" | grep -q '^ELF'; then
      if ldd "$unpacked$file" | grep -q 'not found'; then
        ldd "$unpacked$file" | grep 'not found' >&2
        missing=1
      fi
    fi
  done <"$work/files"
  [ $missing -eq 0 ] || fail "shared libraries not found"
  "$unpacked/usr/bin/kestrova" --version | grep -qx "kestrova $version" ||
    fail "kestrova --version did not print 'kestrova $version'"
  step "kestrova --version: $("$unpacked/usr/bin/kestrova" --version)"

  # dpkg itself, in an empty root: install, purge, nothing left.
  local empty="$work/empty"
  mkdir -p "$empty/var/lib/dpkg/info" "$empty/var/lib/dpkg/updates" "$empty/var/lib/dpkg/triggers"
  : >"$empty/var/lib/dpkg/status"
  : >"$empty/var/lib/dpkg/available"
  # Its Depends are not in the empty root: told as warnings, kept in the log.
  as_root dpkg --root="$empty" --force-depends --force-script-chrootless -i "$deb" \
    >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not install it"; }
  while IFS= read -r file; do
    [ -e "$empty$file" ] || fail "dpkg did not install $file"
  done <"$work/files"
  as_root dpkg --root="$empty" --force-depends --force-script-chrootless --purge kestrova \
    >>"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg could not purge it"; }
  left=$(cd "$empty" && find . -path ./var/lib/dpkg -prune -o \( -type f -o -type l \) -print)
  [ -z "$left" ] || fail "left after purge: $left"
  step "PASSED (fallback): libraries resolve, --version runs, install and purge leave nothing"
}

if [ "${KESTROVA_PACKAGE_CHECK:-}" = fallback ]; then
  fallback
  exit 0
fi

suite=${KESTROVA_SUITE:-$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")}
mirror=${KESTROVA_MIRROR:-http://deb.debian.org/debian}
if ! command -v debootstrap >/dev/null 2>&1; then
  step "installing debootstrap"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    debootstrap >/dev/null || true
fi
step "making a fresh Debian $suite root from $mirror"
if ! command -v debootstrap >/dev/null 2>&1 ||
  ! as_root debootstrap --variant=minbase "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  [ -f "$work/debootstrap.log" ] && tail -n 5 "$work/debootstrap.log" >&2
  step "debootstrap could not make a root"
  fallback
  exit 0
fi
for fs in proc sys dev; do
  as_root mount --bind "/$fs" "$root/$fs"
  mounted+=("$root/$fs")
done
in_root() { as_root chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
  DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 "$@"; }

as_root cp "$deb" "$root/tmp/kestrova.deb"
# What the root holds before, apart from what apt and dpkg keep about themselves.
snapshot() {
  in_root find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /tmp -o -path /run \
    -o -path /var/cache -o -path /var/lib/apt -o -path /var/lib/dpkg -o -path /var/log \) -prune \
    -o -print | sort
}
snapshot >"$work/before"
if in_root which kestrova >/dev/null 2>&1; then fail "the fresh root has kestrova already"; fi

step "installing the package with apt (its Depends from the mirror)"
in_root apt-get update -qq >/dev/null
in_root apt-get install -y -qq --no-install-recommends /tmp/kestrova.deb >"$work/apt.log" 2>&1 ||
  { tail -n 20 "$work/apt.log" >&2; fail "apt could not install the package"; }
while IFS= read -r file; do
  [ -e "$root$file" ] || fail "not installed: $file"
done <"$work/files"

# The terminal: version, help, a command that reads the (empty) store.
out=$(in_root kestrova --version) || fail "kestrova --version failed"
[ "$out" = "kestrova $version" ] || fail "kestrova --version printed '$out'"
step "in the fresh root: $out"
in_root kestrova --help | grep -q 'search-provider' || fail "kestrova --help failed"
if unresolved=$(in_root sh -c 'ldd /usr/bin/kestrova | grep "not found"'); then
  fail "unresolved libraries: $unresolved"
fi
# The menu: the entry's Exec is found on PATH, and the desktop app starts
# (offscreen: no display here) and keeps running until stopped.
exec_line=$(grep '^Exec=' "$root/usr/share/applications/app.kestrova.Kestrova.desktop" | cut -d= -f2-)
program=${exec_line%% *}
in_root sh -c "command -v '$program'" >/dev/null || fail "the menu entry's '$program' is not on PATH"
status=0
in_root env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp timeout 5 "$program" \
  >"$work/app.log" 2>&1 || status=$?
[ $status -eq 124 ] || { cat "$work/app.log" >&2; fail "the desktop app ended at once (status $status)"; }
step "the desktop entry's '$exec_line' starts and runs (stopped after 5 s)"

step "purging the package and what apt installed for it"
in_root apt-get purge -y -qq --autoremove kestrova >"$work/purge.log" 2>&1 ||
  { tail -n 20 "$work/purge.log" >&2; fail "apt could not remove the package"; }
while IFS= read -r file; do
  if [ -e "$root$file" ]; then fail "left after purge: $file"; fi
done <"$work/files"
snapshot >"$work/after"
# Left anywhere but the user's home: nothing named after Kestrova.
left=$(comm -13 "$work/before" "$work/after" | grep -v '^/root' | grep -i kestrova || true)
[ -z "$left" ] || fail "left after purge: $left"
others=$(comm -13 "$work/before" "$work/after" | { grep -v '^/root' || true; } | wc -l)
home=$(comm -13 "$work/before" "$work/after" | grep -c '^/root/' || true)
step "left after purge: $home files of the user's own (under /root) and $others caches other packages' scripts made"
step "PASSED: installed with apt on a fresh Debian $suite, ran, purged cleanly"

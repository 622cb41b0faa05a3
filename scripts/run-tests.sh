#!/usr/bin/env bash
# Runs the whole suite headless: one Xvfb for the tests that need a screen,
# fresh XDG folders so nothing of the user's own setup is read or written.
set -euo pipefail
# usage: scripts/run-tests.sh [BUILD_DIR] [CTEST_ARGS...], e.g. -R tst_surface
build_dir=${1:-build}
shift || true
cd "$(dirname "$0")/.."

source scripts/lib/xvfb.sh

work=$(mktemp -d /tmp/kestrova-test.XXXXXX)
cleanup() {
  stop_private_xvfb
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number itself and exports it as DISPLAY.
start_private_xvfb "$work"
# The same capture backend everywhere, whatever session the suite runs from.
unset WAYLAND_DISPLAY XDG_SESSION_TYPE KESTROVA_CAPTURE
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# Sanitizer builds: ignore what system libraries keep for the process's life.
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
sanitizer=$(sed -n 's/^KESTROVA_SANITIZE:STRING=//p' "$build_dir/CMakeCache.txt" 2>/dev/null || true)
# ThreadSanitizer: every process of the run writes its reports to a file of
# its own, since helpers and the programs tests start often have a standard
# error nobody reads; any report fails the run.
reports=
if [ "$sanitizer" = thread ]; then
  reports=$(realpath -m "$build_dir")/tsan-reports
  rm -rf "$reports"
  mkdir -p "$reports"
fi
# The crash tests fork a child that is killed at a step; the child starts
# threads, which ThreadSanitizer refuses after a fork unless told.
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:print_suppressions=0:second_deadlock_stack=1:die_after_fork=0${reports:+:log_path=$reports/report}${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
export KESTROVA_ARTIFACTS_DIR="${KESTROVA_ARTIFACTS_DIR:-$PWD/artifacts}"
mkdir -p "$KESTROVA_ARTIFACTS_DIR"

# A sanitizer build runs several times slower: each test, and QtTest's
# watchdog over each test function, gets longer.
timeout=300
case "$sanitizer" in
  thread) timeout=1500 ;;
  address | ON) timeout=900 ;;
esac
if [ "$timeout" -gt 300 ]; then
  export QTEST_FUNCTION_TIMEOUT=$((timeout * 1000))
fi

status=0
ctest --test-dir "$build_dir" --output-on-failure -j "$(nproc)" --timeout "$timeout" "$@" || status=$?
if [ -n "$reports" ] && [ -n "$(ls -A "$reports")" ]; then
  echo "ThreadSanitizer reports, in $reports:"
  grep -h '^SUMMARY: ThreadSanitizer' "$reports"/* | sort | uniq -c || true
  status=1
fi
exit "$status"

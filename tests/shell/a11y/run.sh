#!/usr/bin/env bash
# Reads the launcher's page through AT-SPI in the real window (WebKitGTK), as a screen reader does:
# its own X server (Xvfb), its own session bus (dbus-run-session), which starts the accessibility bus
# and its registry (at-spi2-core) when the window asks for them.
#   bash tests/shell/a11y/run.sh [BUILD_DIR]   (default build/default: launcher, game_services, publish)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../../build/default}" && pwd)
work=$(mktemp -d /tmp/launcher-a11y.XXXXXX)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$here/../../../scripts/lib/xvfb.sh"
started=0
start_xvfb "$work" 1280x800 && started=1
xvfb=${XVFB_PID:-}
[ "$started" = 1 ] || { echo "a11y: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=$XVFB_DISPLAY
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS NO_AT_BRIDGE

# Debian's interpreter: pyatspi is installed for it, not for another python3 on the PATH.
status=0
A11Y_WORK="$work" dbus-run-session -- /usr/bin/python3 "$here/atspi_test.py" --build "$build" || status=$?
if [ "$status" != 0 ]; then
  echo "--- launcher output"; cat "$work/launcher.out" 2>/dev/null || true
  echo "--- services output"; tail -n 20 "$work/services.out" 2>/dev/null || true
fi
exit "$status"

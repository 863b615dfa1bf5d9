#!/usr/bin/env bash
# Checks the source layout (OS headers only in the platform layer, every file the build names
# exists), then builds the launcher and runs every test: the plain build, the Windows cross build
# with its tests under Wine, the AddressSanitizer + UndefinedBehaviorSanitizer build, the
# controller and its flows under ThreadSanitizer, the frame codec's fuzzer for a bounded time,
# the page in a real browser against the real asset server, and the Linux package installed and
# started.
# Installs what it needs first (Debian 12, as root).
set -euo pipefail
cd "$(dirname "$0")/.."
# Cheap and needs nothing installed: a misplaced OS header fails before minutes of building.
bash scripts/check-layout.sh
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/launcher-ccache}"
# Paths relative to the checkout, so that another clone of the same sources reuses the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
jobs=$(nproc)
start=$(date +%s)
step() { echo "=== $* ($(( $(date +%s) - start )) s)"; }

run_preset() {
  local p=$1
  shift
  step "build: $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs" "$@"
  step "test: $p"
}

# Window and end-to-end tests drive a real X server with simulated input; on a loaded machine a
# keystroke can be lost, so a failing test gets one more run (a second failure fails the stage).
run_preset default
ctest --preset default -j "$jobs" --timeout 900 --repeat until-pass:2

# Windows: the cross build and its tests under Wine. The prefix is made once and kept (under
# $WINEPREFIX, by default ~/.wine); one wineserver serves the whole stage, so that each test
# process starts in a fraction of a second, and is stopped at the end of the stage.
windows_stage() {
  export WINEDEBUG=-all
  local prefix=${WINEPREFIX:-$HOME/.wine}
  # A new prefix is made before the shared server starts, without the Mono and Gecko installers
  # (they would wait for a click), and the server is let go so that the registry is written.
  if [ ! -f "$prefix/system.reg" ]; then
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1 || true
    wineserver -w || true
  fi
  wineserver -p >/dev/null 2>&1 </dev/null &
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
  run_preset windows
  # The user32 window tests need an X display under Wine: a private Xvfb for the run. The first
  # Wine process on a new display sets up the desktop and its fonts, which can outlast a test
  # list's discovery time-out on a loaded machine: one process warms the display, and the test
  # lists are read up front, once more if a read timed out (a list read once is kept).
  xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    timeout 600 wine build/windows/tests/core/test_core.exe --gtest_list_tests >/dev/null 2>&1 || true
    for attempt in 1 2 3; do
      ctest --test-dir build/windows -N >/dev/null 2>&1 && break
      echo "reading the Windows test lists again (attempt $attempt timed out)"
    done
    exec ctest --test-dir build/windows -j "$1" --timeout 900 --output-on-failure' _ "$jobs"
  wineserver -k >/dev/null 2>&1 || true
  trap - EXIT
}
windows_stage

run_preset asan
ctest --preset asan -j "$jobs" --timeout 900 --repeat until-pass:2

# ThreadSanitizer: the controller, whose flows run concurrently with pushes, polls and page calls,
# the bridge's answers to page calls from the controller's tasks, and the whole launcher closing
# while they run.
run_preset tsan --target test_app test_bridge test_launcher_window
ctest --preset tsan -j "$jobs" --timeout 900 \
  -R '^(UpdateFlow|SignInFlow|SignInFlowOnline|PlayFlow|NewsFlow|AppState|UpdateNetwork|LocaleIndependence|AppShutdown|BridgeProtocol|LauncherShutdown)\.'

step "fuzz: sign-in frames"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash tests/fuzz/run.sh

step "page tests"
PAGE_SERVER_CMD="build/default/tools/page_server" bash tests/shell/page/run.sh
step "page tests in WebKitGTK"
PAGE_SERVER_CMD="build/default/tools/page_server" bash tests/shell/page/webkit/run.sh

step "accessibility tree"
# The real window with simulated keys, as in the window tests: one more run after a failure.
bash tests/shell/a11y/run.sh build/default ||
  { echo "accessibility tree: failed once, running it again"; bash tests/shell/a11y/run.sh build/default; }

step "Linux package"
# The hardened launcher alone, packed; linted, installed, started by a throw-away user, removed.
cmake --preset package >/dev/null
cmake --build --preset package -j "$jobs"
bash packaging/linux/test-deb.sh "$(ls -t build/package/morvenhal-launcher_*.deb | head -n1)" build/default

step "all tests passed"

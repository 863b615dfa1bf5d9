#!/usr/bin/env bash
# Runs the page tests in WebKitGTK, the engine that shows the page on Linux, under a private Xvfb:
# the same test files, with PAGE_ENGINE=webkitgtk. PAGE_SERVER_CMD works as in ../run.sh.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
export PAGE_ENGINE=webkitgtk
exec xvfb-run -a -s "-screen 0 1280x800x24" bash "$here/../run.sh" "$@"

#!/usr/bin/env bash
# Builds the launcher and runs every test: the plain build, then the sanitizer builds, then the
# page tests in a real browser. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/launcher-ccache}"
jobs=$(nproc)

run_preset() {
  local p=$1
  echo "=== build: $p"
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$jobs"
  echo "=== test: $p"
  ctest --preset "$p" -j "$jobs" --timeout 900
}

run_preset default
run_preset asan
if [ -x tests/page/run.sh ]; then
  echo "=== page tests"
  PAGE_SERVER_CMD="${PAGE_SERVER_CMD:-$( [ -x build/default/tools/page_server ] && echo build/default/tools/page_server || true)}" \
    bash tests/page/run.sh
fi
echo "=== all tests passed"

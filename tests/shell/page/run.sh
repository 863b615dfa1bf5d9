#!/usr/bin/env bash
# Runs the page's browser tests (Debian's /usr/bin/chromium through playwright-core).
# Set PAGE_SERVER_CMD to test against another server (a shell command run from the repository root that
# prints the URL it serves, like http://127.0.0.1:PORT/, as its first line of output).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
# one test file at a time: each starts its own browser, and the machine is small
exec node --test --test-concurrency=1 "$@" ./*.test.mjs

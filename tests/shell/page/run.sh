#!/usr/bin/env bash
# Runs the page's browser tests (Debian's /usr/bin/chromium through playwright-core).
# Set PAGE_SERVER_CMD to test against another server (a shell command run from the repository root that
# prints the URL it serves, like http://127.0.0.1:PORT/, as its first line of output).
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund
fi
# The launcher's string tables, from the launcher's own code (PAGE_STRINGS_CMD: a command run from the
# repository root that prints them as page_server --strings does).
strings_cmd=${PAGE_STRINGS_CMD:-build/default/tools/page_server --strings}
if ! (cd ../../.. && $strings_cmd) > strings.generated.json.tmp; then
  rm -f strings.generated.json.tmp
  echo "page tests: cannot read the launcher's strings with '$strings_cmd' (build page_server first)" >&2
  exit 1
fi
mv strings.generated.json.tmp strings.generated.json
# one test file at a time: each starts its own browser, and the machine is small
exec node --test --test-concurrency=1 "$@" ./*.test.mjs

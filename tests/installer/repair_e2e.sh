#!/usr/bin/env bash
# End to end under Wine: the built Setup.exe installs silently into a folder of its own, the
# installed launcher.exe --repair restores damaged game files from the local game services (the
# build machine's game_services, over loopback), and the silent uninstall keeps the player's files.
#
#   tests/installer/repair_e2e.sh SETUP_EXE PRODUCT_NAME HOST_BUILD_DIR
#
# HOST_BUILD_DIR is a default (Linux) build with tools/game_services and tools/publish; without
# them the test is skipped (exit 77). It runs in the Wine prefix of the environment (the Windows
# test stage's, whose server is already up) with a throw-away installation folder: a new prefix
# would cost most of a minute to start. The uninstall entry and the Start-menu shortcut it makes
# there are removed by the uninstall (and by the clean-up when a check failed before it).
# Also checked: launcher.exe imports none of WinHTTP's WebSocket functions (they start with
# Windows 8; they are looked up when used), and the report written to a redirected standard
# output is UTF-8.
set -euo pipefail
setup=$(realpath "$1")
product=$2
host=$(realpath -m "$3")
if [[ ! -x $host/tools/game_services || ! -x $host/tools/publish ]]; then
  echo "skipped: $host/tools/game_services or publish is missing (build the default preset first)"
  exit 77
fi
export WINEDEBUG=-all
# The folder's Cyrillic name reaches Wine's command line through the locale's character set.
export LC_ALL=C.UTF-8

work=$(mktemp -d /tmp/launcher-repair-e2e.XXXXXX)
# Cyrillic in the installation folder. No space: /D= takes no quotes, and Wine quotes an argument
# that has one.
inst="$work/Игры/Morvenhal"
svc="$work/services"
pids=()
installed=0
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if ((installed)) && [[ -f $inst/Uninstall.exe ]]; then
    wine "$inst/Uninstall.exe" /S >/dev/null 2>&1 || true
    sleep 3
  fi
  rm -rf "$work"
}
trap cleanup EXIT

. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
same() { cmp -s "$1" "$2"; }

echo "== Setup.exe /S into a folder of its own"
mkdir -p "$(dirname "$inst")"
check "Setup /S /D= exits 0" wine "$setup" /S "/D=$(winepath -w "$inst")"
installed=1
check "launcher.exe installed" test -f "$inst/launcher.exe"
check "uninstaller installed" test -f "$inst/Uninstall.exe"
x86_64-w64-mingw32-objdump -p "$inst/launcher.exe" >"$work/imports.txt" || true
check "launcher.exe imports WinHTTP" grep -q "WinHttpOpen" "$work/imports.txt"
check "launcher.exe imports no WinHTTP WebSocket function" bash -c '! grep -q WinHttpWebSocket "$1"' _ "$work/imports.txt"

echo "== the game's files, published and installed"
rel="$svc/release"
mkdir -p "$rel/data" "$rel/maps" "$rel/lang/Ru"
head -c 262144 /dev/urandom >"$rel/data/world.pak"
printf 'map of the old town\n' >"$rel/maps/Old Town.map"
printf 'Мир: русский текст\n' >"$rel/lang/Ru/Мир.txt"
printf 'game\n' >"$rel/Morvenhal.exe"
printf '{"accounts": [], "servers": [], "news": []}\n' >"$svc/services.json"
"$host/tools/publish" --dir "$rel" --version 1.1.0 --out "$svc/manifest.json" --launcher "$inst/launcher.exe" >/dev/null
cp -r "$rel/." "$inst/"
cp "$svc/manifest.json" "$inst/manifest.local.json"
printf '1.1.0\n' >"$inst/version.txt"
"$host/tools/game_services" --dir "$svc" --write-config "$inst" >"$work/services.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [[ -f $inst/launcher.config.json ]] && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
[[ -f $inst/launcher.config.json ]] || { cat "$work/services.out" >&2; echo "the game services did not start" >&2; exit 1; }
# The player's own files, which the uninstall keeps.
printf '{"locale": "En", "last_server_id": 1}\n' >"$inst/launcher.state.json"
printf 'sealed sign-in\n' >"$inst/launcher.credentials.bin"

echo "== damaged files, repaired from the services"
printf 'damaged' | dd of="$inst/data/world.pak" bs=1 seek=1000 conv=notrunc status=none
rm "$inst/maps/Old Town.map"
printf 'Мир' >"$inst/lang/Ru/Мир.txt"
code=0
wine "$inst/launcher.exe" --verify >"$work/verify.out" 2>"$work/verify.err" || code=$?
check "--verify finds the damage (exit 1)" test "$code" = 1
check "--verify names a file with a Cyrillic name in UTF-8" grep -qx "lang/Ru/Мир.txt: size differs" "$work/verify.out"
check "--verify: the changed file" grep -qx "data/world.pak: content differs" "$work/verify.out"
check "--verify: the deleted file" grep -qx "maps/Old Town.map: missing" "$work/verify.out"
code=0
wine "$inst/launcher.exe" --repair >"$work/repair.out" 2>"$work/repair.err" || code=$?
check "--repair exits 0" test "$code" = 0
check "--repair reports the repair" grep -qx "repaired 3 files" "$work/repair.out"
for f in data/world.pak "maps/Old Town.map" "lang/Ru/Мир.txt" Morvenhal.exe; do
  check "$f as released" same "$rel/$f" "$inst/$f"
done
check "no download left behind" bash -c '! find "$1" -name "*.new" | grep -q .' _ "$inst"
code=0
wine "$inst/launcher.exe" --verify >"$work/verify2.out" 2>&1 || code=$?
check "--verify afterwards exits 0" test "$code" = 0
if ((failures)); then
  for f in verify.out verify.err repair.out repair.err services.out; do echo "--- $f"; cat "$work/$f"; done >&2
fi

echo "== silent uninstall keeps the player's files"
key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
check "Uninstall /S exits 0" wine "$inst/Uninstall.exe" /S
# The uninstaller runs on from a copy of itself in the temporary folder; the entry goes last.
uninstalled() {
  local deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    wine reg query "$key" >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  return 1
}
check "uninstall entry removed" uninstalled
installed=0
check "launcher.exe removed" absent "$inst/launcher.exe"
check "uninstaller removed" absent "$inst/Uninstall.exe"
for f in launcher.config.json launcher.state.json launcher.credentials.bin manifest.local.json version.txt \
  Morvenhal.exe data/world.pak "maps/Old Town.map" "lang/Ru/Мир.txt"; do
  check "$f kept" test -f "$inst/$f"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"

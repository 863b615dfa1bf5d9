#!/usr/bin/env bash
# Checks the .deb as a player's machine gets it (as root; installs and removes the package):
# appstreamcli, desktop-file-validate and lintian find no error or warning; dpkg installs it with
# every file in place; the wrapper, run as a throw-away user, prepares the user's installation
# directory by its rules (copy, keep a self-updated launcher, copy after an upgrade, never touch the
# configuration); and the installed launcher opens its window under Xvfb against the local game
# services and gets its first state. Then the package is removed.
#   test-deb.sh DEB BUILD_DIR   (BUILD_DIR: a build with tools/game_services and tools/publish)
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/xvfb.sh"
deb=$(realpath "$1")
build=$(realpath "$2")
name=morvenhal-launcher
id=example.morvenhal.launcher
wrapper=/usr/games/$name
packaged=/usr/libexec/$name/launcher

[ "$(id -u)" = 0 ] || { echo "test-deb: run as root (it installs the package)"; exit 1; }
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q 'install ok installed'; then
  echo "test-deb: $name is installed already; the test installs and removes it: dpkg -r $name first"
  exit 1
fi

work=$(mktemp -d /tmp/morvenhal-deb-test.XXXXXX)
chmod 755 "$work"
user=mvl-deb-$$
pids=()
installed=0
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  # What the window left running as the user (GTK's autostarted session bus, web processes).
  if id "$user" >/dev/null 2>&1; then
    for _ in $(seq 50); do
      left=$(pgrep -u "$user" || true)
      [ -n "$left" ] || break
      kill $left 2>/dev/null || true
      sleep 0.1
    done
    userdel "$user" || true
  fi
  if [ "$installed" = 1 ]; then dpkg -r "$name" >/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "test-deb: FAILED: $*"
  exit 1
}

echo "--- validation"
dpkg-deb -x "$deb" "$work/unpacked"
# appstreamcli's one info: the id's top-level domain is the build's reserved .example host.
appstreamcli validate --no-net --pedantic "$work/unpacked/usr/share/metainfo/$id.metainfo.xml" | tee "$work/appstream.out"
! grep -qE '^[EW]:' "$work/appstream.out" || fail "appstreamcli reports errors or warnings"
desktop-file-validate "$work/unpacked/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
# Pedantic and info tags are shown; errors and warnings fail. (lintian warns when run as root.)
lintian --pedantic --display-info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  fail "lintian reports errors or warnings"

echo "--- install"
if ! dpkg -i "$deb"; then
  apt-get install -f -y --no-install-recommends || fail "dpkg -i $deb"
fi
installed=1
for f in "$wrapper" "$packaged"; do
  [ -x "$f" ] || fail "$f is not an installed executable"
done
for f in /usr/share/applications/$id.desktop /usr/share/metainfo/$id.metainfo.xml \
  /usr/share/man/man6/$name.6.gz /usr/share/doc/$name/copyright /usr/share/doc/$name/changelog.gz; do
  [ -f "$f" ] || fail "$f is missing"
done
for size in 16 32 48 64 128 256; do
  icon=/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  [ "$(identify -format '%m %wx%h' "$icon" 2>/dev/null)" = "PNG ${size}x${size}" ] || fail "$icon is not a ${size}x${size} PNG"
done
grep -qx "Exec=$name" /usr/share/applications/$id.desktop || fail "the desktop entry does not run $name"
[ "$(PATH=/usr/local/bin:/usr/bin:/bin:/usr/games command -v "$name")" = "$wrapper" ] ||
  fail "$name is not found on a user's PATH"
file -b "$packaged" | grep -q 'stripped' && ! file -b "$packaged" | grep -q 'not stripped' ||
  fail "the packaged launcher is not stripped"

useradd --no-create-home --home-dir "$work/home" --shell /bin/sh "$user"
mkdir -m 700 "$work/home"
chown "$user:" "$work/home"
# A command as the user, in a clean environment; setpriv and env exec, so the pid is the command's.
as_user_cmd=(setpriv --reuid="$user" --regid="$user" --init-groups --
  env -i HOME="$work/home" PATH=/usr/local/bin:/usr/bin:/bin:/usr/games LANG=C.UTF-8)
as_user() { "${as_user_cmd[@]}" "$@"; }
digest() { sha256sum <"$1" | cut -d' ' -f1; }

echo "--- the user's installation directory"
# Without a display the launcher ends at once (exit code 2) after writing its debug log, which
# names the directory it runs from: enough to see what the wrapper prepared and where it ran.
# Launchers that differ from the packaged one and still run: bytes added after its end.
{ cat "$packaged"; printf 'an older package'; } >"$work/old"
{ cat "$packaged"; printf 'a release'; } >"$work/selfupdated"
old_digest=$(digest "$work/old")
# case | the user's launcher before | the record before | the launcher expected after
cases=(
  "first start|||packaged"
  "package upgraded, copy untouched|old|$old_digest|packaged"
  "copy replaced itself from a release|selfupdated|$old_digest|selfupdated"
  "record lost|selfupdated||selfupdated"
)
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r what before record after <<<"$c"
  n=$((n + 1))
  data=$work/home/data-$n
  dir=$data/$name
  if [ -n "$before" ]; then
    as_user mkdir -p "$dir"
    as_user cp "$work/$before" "$dir/launcher"
    as_user chmod 755 "$dir/launcher"
  fi
  [ -z "$record" ] || as_user sh -c 'printf "%s\n" "$1" >"$2"' _ "$record" "$dir/.packaged-launcher"
  # An earlier installation has the user's own files: never overwritten.
  if [ -n "$before" ]; then
    as_user sh -c 'printf "{\"game_title\": \"Mine\"}" >"$1/launcher.config.json" && printf keep >"$1/launcher.state.json"' _ "$dir"
  fi
  rc=0
  as_user env XDG_DATA_HOME="$data" "$wrapper" >"$work/wrapper-$n.out" 2>&1 || rc=$?
  [ "$rc" = 2 ] || { cat "$work/wrapper-$n.out"; fail "$what: exit code $rc, not the launcher's 2 without a display"; }
  expected=$packaged
  [ "$after" = packaged ] || expected=$work/$after
  cmp -s "$dir/launcher" "$expected" || fail "$what: the user's launcher is not the $after one"
  [ -x "$dir/launcher" ] || fail "$what: the user's launcher is not executable"
  if [ "$after" = packaged ]; then
    [ "$(cat "$dir/.packaged-launcher")" = "$(digest "$packaged")" ] || fail "$what: the copy is not recorded"
  fi
  grep -qF "baseDir=$dir," "$dir/launcher-debug.log" || fail "$what: the launcher did not run from $dir"
  if [ -n "$before" ]; then
    [ "$(cat "$dir/launcher.config.json")" = '{"game_title": "Mine"}' ] && [ "$(cat "$dir/launcher.state.json")" = keep ] ||
      fail "$what: the user's files were changed"
  else
    # Made by the wrapper: the saved sign-in will be there.
    [ "$(stat -c '%U %a' "$dir")" = "$user 700" ] || fail "$what: $dir is not the user's alone: $(stat -c '%U %a' "$dir")"
    # The package carries no configuration defaults: nothing to copy.
    [ ! -e "$dir/launcher.config.json" ] || fail "$what: a configuration appeared"
  fi
  [ -z "$(find "$dir" -name '*.tmp')" ] || fail "$what: temporary files left in $dir"
  echo "ok: $what"
done

# A relative XDG_DATA_HOME is invalid and ignored: the directory goes under HOME, whatever the
# current directory is.
as_user mkdir -p "$work/home/rel"
rc=0
as_user sh -c 'cd "$1" && exec env XDG_DATA_HOME=data "$2"' _ "$work/home/rel" "$wrapper" >"$work/wrapper-rel.out" 2>&1 || rc=$?
[ "$rc" = 2 ] || { cat "$work/wrapper-rel.out"; fail "relative XDG_DATA_HOME: exit code $rc, not the launcher's 2"; }
grep -qF "baseDir=$work/home/.local/share/$name," "$work/home/.local/share/$name/launcher-debug.log" ||
  fail "relative XDG_DATA_HOME: the launcher did not run from $work/home/.local/share/$name"
[ ! -e "$work/home/rel/data" ] || fail "relative XDG_DATA_HOME: a directory was made under the current one"
echo "ok: relative XDG_DATA_HOME ignored"

echo "--- the installed launcher in a window"
svc=$work/services
inst=$work/home/.local/share/$name
mkdir -p "$svc/release" "$svc/images"
printf 'Morvenhal 1.1.0\n' >"$svc/release/readme.txt"
cat >"$svc/services.json" <<'JSON'
{"accounts": [{"user": "demo", "password": "demo", "session": "deb-session-1"}],
 "servers": [{"id": 1, "ip": "127.0.0.1", "port": 30101, "name": "Velmor", "state": 1, "online": 12}],
 "news": []}
JSON
"$build/tools/publish" --dir "$svc/release" --version 1.1.0 --out "$svc/manifest.json" 2>/dev/null
# The user's directory holds the configuration pointing at the services before the first start.
as_user mkdir -p "$inst"
"$build/tools/game_services" --dir "$svc" --write-config "$work/services" >"$work/services.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -f "$work/services/launcher.config.json" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/services.out"; fail "the game services ended"; }
  sleep 0.1
done
[ -f "$work/services/launcher.config.json" ] || fail "the game services did not start"
as_user cp "$work/services/launcher.config.json" "$inst/launcher.config.json"

started=0
start_xvfb "$work" 1280x800 && started=1
[ -n "${XVFB_PID:-}" ] && pids+=("$XVFB_PID")
[ "$started" = 1 ] || { cat "$work/xvfb.log"; fail "Xvfb did not start"; }
display=$XVFB_DISPLAY

# Through the desktop entry's command, found on the user's PATH.
"${as_user_cmd[@]}" DISPLAY="$display" "$name" >"$work/launcher.out" 2>&1 &
pids+=($!)
launcher=${pids[-1]}
for _ in $(seq 300); do
  grep -q 'first script evaluated in the page' "$inst/launcher-debug.log" 2>/dev/null && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q 'first script evaluated in the page' "$inst/launcher-debug.log" 2>/dev/null; then
  echo "--- launcher output"; cat "$work/launcher.out"
  echo "--- debug log"; cat "$inst/launcher-debug.log" 2>/dev/null || true
  fail "the page did not get its first state"
fi
[ "$(readlink "/proc/$launcher/exe")" = "$inst/launcher" ] || fail "the window's process does not run $inst/launcher"
DISPLAY=$display xdotool search --sync --onlyvisible --name '^Morvenhal$' >/dev/null ||
  fail "no visible window named Morvenhal"
grep -q 'GET /launcher/v1/manifest' "$work/services.out" || fail "the launcher did not ask the services for the manifest"
echo "ok: the installed launcher's window is up with its first state"

echo "--- remove"
dpkg -r "$name"
installed=0
[ ! -e "$wrapper" ] && [ ! -e "$packaged" ] || fail "files left after dpkg -r"
[ -f "$inst/launcher" ] && [ -f "$inst/launcher.config.json" ] || fail "dpkg -r touched the user's directory"
echo "test-deb: all passed"

#!/usr/bin/env bash
# Runs the launcher against local game services on this machine, no internet needed:
#   installs the build dependencies (as root), builds the launcher, the services and the publisher,
#   lays out a sample installation at version 1.0.0 with a fake game, publishes a release 1.1.0,
#   starts the services, points launcher.config.json at them and starts the launcher, on the real
#   display when there is one, else on a private Xvfb screen. After a few seconds it saves a
#   screenshot, prints its path and ends everything.
#
# Settings (environment): DEMO_SECONDS (default 8) before the screenshot; DEMO_INTERACTIVE=1 keeps
# the launcher open on a real display until you close it; DEMO_KEEP=1 keeps the work folder;
# DEMO_BUILD_DIR=DIR builds in an existing build folder instead of the default preset's.
# Sign in with demo / demo.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
. scripts/lib/xvfb.sh
seconds=${DEMO_SECONDS:-8}

if [ "${DEMO_SKIP_DEPS:-0}" = 1 ]; then
  :
elif [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
else
  echo "demo: not root, so the dependencies are not installed (run scripts/install-deps.sh as root if the build fails)"
fi

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/launcher-ccache}
if [ -n "${DEMO_BUILD_DIR:-}" ]; then
  # An existing build folder of one's own instead of the default preset's.
  bin=$(cd "$DEMO_BUILD_DIR" && pwd)
  cmake --build "$bin" --target launcher game_services publish
else
  cmake --preset default >/dev/null
  cmake --build --preset default --target launcher game_services publish
  bin="$here/build/default"
fi

work=$(mktemp -d /tmp/morvenhal-demo.XXXXXX)
shot="/tmp/morvenhal-demo-$(date +%Y%m%d-%H%M%S).png"
pids=()
cleanup() {
  # Newest first: the launcher, then the services, then the private X server.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [ "${DEMO_KEEP:-0}" = 1 ]; then echo "demo: work folder kept: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- The installation: the launcher, a fake game and its language files, at version 1.0.0.
inst="$work/install"
mkdir -p "$inst/assets/xml" "$inst/lang/En"
cp "$bin/src/main/launcher" "$inst/launcher"
cat >"$inst/Morvenhal.exe" <<'EOF'
#!/bin/sh
# A stand-in for the game client: prints and records its arguments.
here=$(dirname "$0")
printf '%s\n' "$@" >"$here/game-args.txt"
echo "Morvenhal (demo) started with $# arguments:"
printf '  %s\n' "$@"
EOF
chmod +x "$inst/Morvenhal.exe"
printf 'data: русский\n' >"$inst/assets/xml/dataDecompressed.swf"
printf 'lang: русский\n' >"$inst/langData.swf"
printf 'data: English\n' >"$inst/lang/En/dataDecompressed.swf"
printf 'lang: English\n' >"$inst/lang/En/langData.swf"
printf '1.0.0\n' >"$inst/version.txt"

# --- The release 1.1.0 and its manifest.
svc="$work/services"
rel="$svc/release"
mkdir -p "$rel/data/music" "$rel/maps" "$svc/images"
head -c 3145728 /dev/urandom >"$rel/data/world.pak"
head -c 524288 /dev/urandom >"$rel/data/music/theme.ogg"
printf 'map of the old town\n' >"$rel/maps/Old Town.map"
printf 'Morvenhal 1.1.0: autumn patch\n' >"$rel/readme.txt"
# The release is signed with a key made for this demo; the launcher gets its public half below.
"$bin/tools/publish" --keygen --key-out "$work/release-key.pem" >/dev/null
"$bin/tools/publish" --dir "$rel" --version 1.1.0 --out "$svc/manifest.json" \
  --notes "Осенний патч: новые земли и музыка" --launcher "$inst/launcher" --sign-key "$work/release-key.pem"

# --- The services' settings: an account, servers with player counts, news with pictures.
cp tools/demo-pictures/news1.jpg tools/demo-pictures/news2.jpg tools/demo-pictures/news3.jpg "$svc/images/"
cat >"$svc/services.json" <<'EOF'
{
  "accounts": [{"user": "demo", "password": "demo", "session": "demo-session-0001"}],
  "servers": [
    {"id": 1, "ip": "127.0.0.1", "port": 30101, "name": "Velmor", "state": 1, "online": 1287},
    {"id": 2, "ip": "127.0.0.1", "port": 30102, "name": "Ashgrove", "state": 1, "online": 342},
    {"id": 3, "ip": "127.0.0.1", "port": 30103, "name": "Durnask", "state": 2, "online": 0},
    {"id": 4, "ip": "127.0.0.1", "port": 30104, "name": "Old Keep", "state": 0, "online": 0}
  ],
  "news": [
    {"id": "n1", "title": "Осада Дурнаска", "body": "Ворота падут на рассвете. Соберите отряд до полуночи.",
     "author": "team", "image_key": "news1.jpg", "published_at": "2025-03-05T12:00:00Z"},
    {"id": "n2", "title": "Осенний патч 1.1.0", "body": "Новые земли к северу от Велмора и музыка таверн.",
     "author": "team", "image_key": "news2.jpg", "published_at": "2025-02-20T09:30:00Z"},
    {"id": "n3", "title": "Турнир гильдий", "body": "Запись открыта до конца месяца.",
     "author": "team", "image_key": "news3.jpg", "published_at": "2025-02-01T18:00:00Z"}
  ]
}
EOF

# --- The services, which write launcher.config.json once they listen.
"$bin/tools/game_services" --dir "$svc" --write-config "$inst" >"$work/services.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  [ -f "$inst/launcher.config.json" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || { cat "$work/services.out"; exit 1; }
  sleep 0.1
done
[ -f "$inst/launcher.config.json" ] || { echo "demo: the services did not start"; cat "$work/services.out"; exit 1; }
sed -n '1,2p' "$work/services.out"
python3 - "$inst/launcher.config.json" "$(cat "$work/release-key.pem.pub")" <<'PY'
import json, sys
path, key = sys.argv[1], sys.argv[2].strip()
with open(path, encoding="utf-8") as f:
    config = json.load(f)
config["update_public_key"] = key
with open(path, "w", encoding="utf-8") as f:
    json.dump(config, f, ensure_ascii=False, indent=2)
PY
echo "demo: launcher.config.json:"
cat "$inst/launcher.config.json"

# --- A display: the real one when it answers, else a private Xvfb screen of the window's size.
real=0
if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  real=1
  echo "demo: using the display $DISPLAY"
else
  started=0
  start_xvfb "$work" 1200x700 && started=1
  [ -n "${XVFB_PID:-}" ] && pids+=("$XVFB_PID")
  [ "$started" = 1 ] || { echo "demo: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
  export DISPLAY=$XVFB_DISPLAY
  unset WAYLAND_DISPLAY
  echo "demo: using a private Xvfb screen $DISPLAY"
fi

# --- The launcher.
"$inst/launcher" >"$work/launcher.out" 2>&1 &
pids+=($!)
launcher_pid=${pids[-1]}
echo "demo: launcher started (pid $launcher_pid); sign in with demo / demo"
sleep "$seconds"

window=root
if [ "$real" = 1 ]; then
  window=$(xdotool search --name '^Morvenhal$' 2>/dev/null | head -n1 || true)
  [ -n "$window" ] || window=root
fi
if import -window "$window" "$shot"; then
  echo "demo: screenshot: $shot"
else
  echo "demo: could not take a screenshot"
fi

if [ "$real" = 1 ] && [ "${DEMO_INTERACTIVE:-0}" = 1 ]; then
  echo "demo: the launcher stays open until you close it"
  wait "$launcher_pid" || true
fi

echo "demo: services saw:"
grep -E 'GET|sign-in' "$work/services.out" | sort | uniq -c | sed 's/^/  /' || true
if [ -f "$inst/game-args.txt" ]; then
  echo "demo: the game was started with:"
  sed 's/^/  /' "$inst/game-args.txt"
fi
echo "demo: done"

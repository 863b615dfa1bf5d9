#!/bin/sh
# Starts the packaged launcher from a directory of the user's own.
#
# The launcher treats the directory of its executable as the game's installation: it writes its
# configuration, state, saved sign-in, debug log and the game's files beside itself, and replaces
# its own executable when a release carries a newer one. None of that can happen under /usr, so
# each user gets an installation directory of their own, where a copy of the packaged launcher
# runs:
#   ${XDG_DATA_HOME:-$HOME/.local/share}/morvenhal-launcher/ (a relative XDG_DATA_HOME is ignored)
#
# The packaged launcher is copied there when the directory has none, and again after the package
# has brought a different launcher, as long as the user's copy is still the one copied last time
# (".packaged-launcher" records its SHA-256). A copy that has replaced itself from a release is
# kept: the release is the newer source, and any launcher copied over it would only replace
# itself again at its next check. The packaged configuration defaults, when the package carries
# them, are copied only into a directory without a configuration. Nothing else there is touched.
set -eu

name=morvenhal-launcher
packaged=/usr/libexec/$name/launcher
packaged_config=/usr/share/$name/launcher.config.json

fail() {
  echo "$name: $*" >&2
  exit 1
}

# A relative XDG_DATA_HOME is invalid and ignored, as the XDG Base Directory rules say.
case ${XDG_DATA_HOME:-} in
  /*) xdg_data=$XDG_DATA_HOME ;;
  *) xdg_data= ;;
esac
if [ -n "$xdg_data" ]; then
  data=$xdg_data
elif [ -n "${HOME:-}" ]; then
  data=$HOME/.local/share
else
  fail "neither XDG_DATA_HOME nor HOME is set: no place for the installation directory"
fi
dir=$data/$name
stamp=$dir/.packaged-launcher

[ -x "$packaged" ] || fail "$packaged is missing: reinstall the package"
# The directory holds the saved sign-in: readable by its owner only.
(umask 077 && mkdir -p "$dir") || fail "cannot make $dir"

digest() {
  sha256sum <"$1" | cut -d' ' -f1
}

# A copy replaces the launcher by rename, so a launcher running from the directory keeps its file.
install_launcher() {
  tmp=$dir/.launcher.$$.tmp
  if cp "$packaged" "$tmp" && chmod 755 "$tmp" && mv -f "$tmp" "$dir/launcher"; then
    printf '%s\n' "$packaged_digest" >"$stamp.tmp" && mv -f "$stamp.tmp" "$stamp"
  else
    rm -f "$tmp"
    fail "cannot copy the launcher into $dir"
  fi
}

packaged_digest=$(digest "$packaged")
if [ ! -e "$dir/launcher" ]; then
  install_launcher
else
  last=$(cat "$stamp" 2>/dev/null || true)
  if [ "$packaged_digest" != "$last" ] && [ "$(digest "$dir/launcher")" = "$last" ]; then
    install_launcher
  fi
fi

if [ -f "$packaged_config" ] && [ ! -e "$dir/launcher.config.json" ] && [ ! -L "$dir/launcher.config.json" ]; then
  cp "$packaged_config" "$dir/launcher.config.json" || fail "cannot copy $packaged_config into $dir"
fi

cd "$dir"
exec "$dir/launcher" "$@"

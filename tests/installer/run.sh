#!/usr/bin/env bash
# Silent install and uninstall of the Setup.exe under Wine, in a throw-away Wine prefix.
#
#   tests/installer/run.sh SETUP_EXE PRODUCT_NAME VERSION PUBLISHER   test a built Setup.exe
#   tests/installer/run.sh                                            build one around a stand-in
#                                                                     exe first (MinGW + makensis
#                                                                     + osslsigncode), signed
#
# Checks: /S installs launcher.exe under the local programs folder, the Start-menu shortcut and the
# uninstall entry; the quiet uninstall string removes them and the launcher's own leftovers but
# keeps the player's files; /PURGE removes those too, and a folder that held other things before
# the installation keeps them. Around the stand-in also: launcher.exe, the uninstaller and Setup.exe
# carry signatures that osslsigncode accepts (made with a throw-away certificate), and a running
# launcher is closed through its window by Setup /S, while one that does not close makes Setup and
# the uninstaller change nothing.
set -euo pipefail
# The running-launcher checks open a window: Wine needs an X display.
if [[ -z ${DISPLAY:-} ]]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=$(mktemp -d /tmp/launcher-installer-test.XXXXXX)

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono/Gecko prompts in the new prefix, and no menu entries written into the real desktop.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME="$work/home"
mkdir -p "$HOME"

cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

if [[ $# -eq 0 ]]; then
  product="Launcher Installer Test"
  version="1.2.3"
  publisher="Installer Test Publisher"
  x86_64-w64-mingw32-g++-posix -municode -static -O2 -s -o "$work/launcher.exe" "$here/standin.cpp"
  # A throw-away code-signing certificate, signing as a release build does (packaging/windows/sign.sh).
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Installer Test Signer" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$work/sign-key.pem" -out "$work/sign-cert.pem" 2>/dev/null
  export LAUNCHER_SIGN_CERT="$work/sign-cert.pem" LAUNCHER_SIGN_KEY="$work/sign-key.pem"
  bash "$root/packaging/windows/sign.sh" "$work/launcher.exe" >/dev/null
  setup="$work/Launcher-Test-Setup.exe"
  # A launcher that was asked to close gets 3 s here.
  makensis -V2 -INPUTCHARSET UTF8 "-DPRODUCT_NAME=$product" "-DPRODUCT_VERSION=$version" \
    "-DPUBLISHER=$publisher" "-DSOURCE_EXE=$work/launcher.exe" "-DOUTFILE=$setup" -DCLOSE_WAIT=30 \
    "-DSIGN_SCRIPT=$root/packaging/windows/sign.sh" "$root/packaging/windows/launcher.nsi" >/dev/null
elif [[ $# -eq 4 ]]; then
  setup=$1 product=$2 version=$3 publisher=$4
else
  echo "usage: $0 [SETUP_EXE PRODUCT_NAME VERSION PUBLISHER]" >&2
  exit 2
fi
[[ -f $setup ]] || { echo "no such file: $setup" >&2; exit 2; }

. "$here/checks.sh"

key="HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$product"
key_exists() { wine reg query "$key" >/dev/null 2>&1; }
# Each wine start is slow on a busy machine: the entry is read once, the folders asked for at once.
entry=""
read_entry() { entry=$(wine reg query "$key" 2>/dev/null | tr -d '\r' || true); }
# reg_value NAME: the data of one value of the entry last read (empty when absent).
reg_value() { sed -n "s/^ *$1 \{1,\}REG_[A-Z_]* \{1,\}//p" <<<"$entry"; }

# The uninstaller copies itself to the temporary folder and returns at once; the entry goes last.
wait_uninstalled() {
  local deadline=$((SECONDS + 20))
  while ((SECONDS < deadline)); do
    key_exists || return 0
    sleep 0.2
  done
  return 1
}

wineserver -p >/dev/null 2>&1 </dev/null &
wineboot -i >/dev/null 2>&1
# Wine's services stop with the prefix's last program and restart with the next one, which takes
# seconds on a busy machine: a long ping keeps one program running until wineserver -k.
wine ping -n 600 127.0.0.1 >/dev/null 2>&1 </dev/null &

mapfile -t winfolders < <(wine cmd /c 'echo %LOCALAPPDATA%\Programs& echo %APPDATA%\Microsoft\Windows\Start Menu\Programs& echo %TEMP%' |
  tr -d '\r' | sed 's/ *$//')
mapfile -t folders < <(winepath -u "${winfolders[@]}" 2>/dev/null)
programs=${folders[0]} startmenu=${folders[1]} temp=${folders[2]}
[[ -d $(dirname "$programs") && -d $startmenu && -d $temp ]] || { echo "Wine's user folders not found: ${folders[*]}" >&2; exit 1; }
shortcut="$startmenu/$product.lnk"

player_files=(launcher.credentials.bin launcher.state.json launcher.config.json manifest.local.json
  version.txt Morvenhal.exe lang/Ru/langData.swf assets/xml/dataDecompressed.swf)
launcher_leftovers=(launcher-debug.log game-stderr.log launcher.state.json.tmp launcher.exe.new
  manifest.local.json.new)
play() { # play DIR: the files a player's installation gathers over time
  local f
  for f in "${player_files[@]}" "${launcher_leftovers[@]}"; do
    mkdir -p "$(dirname "$1/$f")"
    echo "$f" >"$1/$f"
  done
}

echo "== silent install into the default folder"
check "Setup /S exits 0" wine "$setup" /S
dir="$programs/$product"
check "launcher.exe installed under the local programs folder" test -f "$dir/launcher.exe"
if [[ $# -eq 0 ]]; then
  check "launcher.exe is the built one" cmp -s "$work/launcher.exe" "$dir/launcher.exe"
fi
check "uninstaller installed" test -f "$dir/Uninstall.exe"
check "Start-menu shortcut" test -f "$shortcut"
read_entry
check "uninstall entry" test -n "$entry"
check "DisplayName" test "$(reg_value DisplayName)" = "$product"
check "DisplayVersion" test "$(reg_value DisplayVersion)" = "$version"
check "Publisher" test "$(reg_value Publisher)" = "$publisher"
location=$(reg_value InstallLocation)
check "InstallLocation is the folder" test "$location" = "${winfolders[0]}\\$product"
check "UninstallString" test "$(reg_value UninstallString)" = "\"$location\\Uninstall.exe\""
quiet=$(reg_value QuietUninstallString)
check "QuietUninstallString" test "$quiet" = "\"$location\\Uninstall.exe\" /S"
check "NoModify" test "$(reg_value NoModify)" = 0x1
check "NoRepair" test "$(reg_value NoRepair)" = 0x1
size=$(reg_value EstimatedSize)
check "EstimatedSize in KB ($size)" test "$((size))" -gt 0

if [[ $# -eq 0 ]]; then
  echo "== signed: launcher.exe, the uninstaller and Setup.exe"
  signed() { osslsigncode verify -CAfile "$work/sign-cert.pem" -in "$1" >"$work/verify.log" 2>&1; }
  for f in "$dir/launcher.exe" "$dir/Uninstall.exe" "$setup"; do check "$(basename "$f") signed" signed "$f"; done
fi

echo "== silent uninstall keeps the player's files"
play "$dir"
check "uninstaller /S exits 0" wine "$location\\Uninstall.exe" /S
check "uninstall entry removed" wait_uninstalled
check "launcher.exe removed" absent "$dir/launcher.exe"
check "uninstaller removed" absent "$dir/Uninstall.exe"
check "shortcut removed" absent "$shortcut"
for f in "${launcher_leftovers[@]}"; do check "$f removed" absent "$dir/$f"; done
for f in "${player_files[@]}"; do check "$f kept" test -f "$dir/$f"; done

echo "== reinstall over the kept files, then uninstall /S /PURGE"
check "Setup /S exits 0" wine "$setup" /S
for f in "${player_files[@]}"; do check "$f kept by the reinstall" test -f "$dir/$f"; done
play "$dir"
check "uninstaller /S /PURGE exits 0" wine "$location\\Uninstall.exe" /S /PURGE
check "uninstall entry removed" wait_uninstalled
check "folder removed" absent "$dir"
check "shortcut removed" absent "$shortcut"

echo "== a folder that held other things: /PURGE takes the launcher's files only"
own="$work/prefix/drive_c/Games/Morvenhal"
mkdir -p "$own"
echo "mine" >"$own/notes.txt"
check "Setup /S /D= exits 0" wine "$setup" /S "/D=C:\\Games\\Morvenhal"
read_entry
check "launcher.exe installed there" test -f "$own/launcher.exe"
check "InstallLocation" test "$(reg_value InstallLocation)" = "C:\\Games\\Morvenhal"
play "$own"
check "uninstaller /S /PURGE exits 0" wine "C:\\Games\\Morvenhal\\Uninstall.exe" /S /PURGE
check "uninstall entry removed" wait_uninstalled
check "launcher.exe removed" absent "$own/launcher.exe"
for f in launcher.credentials.bin launcher.state.json launcher.config.json manifest.local.json version.txt; do
  check "$f removed" absent "$own/$f"
done
check "the player's other file kept" test -f "$own/notes.txt"
check "the game's files kept" test -f "$own/Morvenhal.exe"

if [[ $# -eq 0 ]]; then
  echo "== a running launcher"
  # A folder without spaces: _?= (the uninstaller run where it is, so that its exit code is seen)
  # takes no quotes.
  dir="$work/prefix/drive_c/Games/Running"
  location="C:\\Games\\Running"
  check "Setup /S /D= exits 0" wine "$setup" /S "/D=$location"
  # started EXE-ARGS...: starts the installed stand-in and waits until it runs as asked.
  started() {
    rm -f "$dir/ready"
    wine "$dir/launcher.exe" "$@" >/dev/null 2>&1 </dev/null &
    runner=$!
    local deadline=$((SECONDS + 30))
    until [[ -f $dir/ready ]]; do
      ((SECONDS < deadline)) || return 1
      sleep 0.1
    done
  }
  started --window 60000
  check "Setup /S with the launcher's window open exits 0" wine "$setup" /S "/D=$location"
  check "the launcher was closed through its window" wait "$runner"
  installed_at=$(stat -c %y "$dir/launcher.exe")
  rm -f "$shortcut"
  started --hold 60000
  check "Setup /S with a launcher that does not close exits 2" test "$(wine "$setup" /S "/D=$location"; echo $?)" = 2
  check "launcher.exe not touched" test "$(stat -c %y "$dir/launcher.exe")" = "$installed_at"
  check "no shortcut made" absent "$shortcut"
  check "Uninstall /S with a launcher that does not close exits 2" \
    test "$(wine "$dir/Uninstall.exe" /S "_?=$location"; echo $?)" = 2
  check "launcher.exe kept" test -f "$dir/launcher.exe"
  check "uninstaller kept" test -f "$dir/Uninstall.exe"
  check "uninstall entry kept" key_exists
  kill "$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  rm -f "$dir/ready"
  check "Uninstall /S once the launcher has ended exits 0" wine "$dir/Uninstall.exe" /S "_?=$location"
  check "launcher.exe removed" absent "$dir/launcher.exe"
  check "uninstall entry removed" wait_uninstalled
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"

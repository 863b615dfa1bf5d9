#!/usr/bin/env bash
# Lays out and packs the launcher's .deb (target "deb" of the build; run by hand it needs the
# same arguments):
#   build-deb.sh --launcher FILE --version X.Y.Z --host HOST --work DIR --out FILE.deb [--config FILE]
# The binary is stripped here; build it with the "package" preset for the hardening flags.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
name=morvenhal-launcher
id=example.morvenhal.launcher
launcher= version= host= work= out= config=
while (($#)); do
  case $1 in
    --launcher) launcher=$2 ;;
    --version) version=$2 ;;
    --host) host=$2 ;;
    --work) work=$2 ;;
    --out) out=$2 ;;
    --config) config=$2 ;;
    *) echo "build-deb: unknown argument $1" >&2; exit 2 ;;
  esac
  shift 2
done
for v in launcher version host work out; do
  [ -n "${!v}" ] || { echo "build-deb: --$v is required" >&2; exit 2; }
done

# The changelog and the AppStream releases must name the version being packed: a package whose
# documents speak of another release is a mistake in the release's commit.
changelog_version=$(dpkg-parsechangelog -l "$here/changelog" -SVersion)
[ "$changelog_version" = "$version" ] ||
  { echo "build-deb: packaging/linux/changelog's last entry is $changelog_version, the build is $version" >&2; exit 1; }
grep -q "<release version=\"@PROJECT_VERSION@\"" "$here/$id.metainfo.xml.in" ||
  { echo "build-deb: the metainfo's first release must be @PROJECT_VERSION@" >&2; exit 1; }
# File times in the package come from the changelog, so the same sources pack the same archive.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l "$here/changelog" -STimestamp)}

# dpkg-shlibdeps wants the layout of a source package: debian/control, the tree in debian/<name>.
rm -rf "$work"
root=$work/debian/$name
mkdir -p "$root/DEBIAN"
umask 022

install -D -m 755 "$launcher" "$root/usr/libexec/$name/launcher"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/libexec/$name/launcher"
install -D -m 755 "$here/$name.sh" "$root/usr/games/$name"
install -D -m 644 "$here/$id.desktop" "$root/usr/share/applications/$id.desktop"
mkdir -p "$root/usr/share/metainfo"
sed -e "s/@PROJECT_VERSION@/$version/g" -e "s/@LAUNCHER_DEFAULT_HOST@/$host/g" \
  "$here/$id.metainfo.xml.in" >"$root/usr/share/metainfo/$id.metainfo.xml"
if [ -n "$config" ]; then
  install -D -m 644 "$config" "$root/usr/share/$name/launcher.config.json"
fi

# Icons from the Windows icon: each size from the frame of that size when the icon has one, else
# scaled from the largest frame. No time chunks, so that the PNGs are the same at every build.
ico=$here/../../src/main/launcher.ico
mapfile -t frames < <(identify -format '%[scene] %w\n' "$ico")
largest=0 largest_w=0
for f in "${frames[@]}"; do
  read -r scene w <<<"$f"
  ((w > largest_w)) && largest=$scene largest_w=$w
done
for size in 16 32 48 64 128 256; do
  frame=$largest
  for f in "${frames[@]}"; do
    read -r scene w <<<"$f"
    ((w == size)) && frame=$scene
  done
  dir=$root/usr/share/icons/hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  convert "$ico[$frame]" -filter Lanczos -resize "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time "PNG32:$dir/$id.png"
done

mkdir -p "$root/usr/share/man/man6" "$root/usr/share/doc/$name"
gzip -9n <"$here/$name.6" >"$root/usr/share/man/man6/$name.6.gz"
gzip -9n <"$here/changelog" >"$root/usr/share/doc/$name/changelog.gz"
install -m 644 "$here/copyright" "$root/usr/share/doc/$name/copyright"

# Runtime dependencies: the libraries the launcher links, as dpkg-shlibdeps names their packages.
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/debian/control"
depends=$(cd "$work" && dpkg-shlibdeps -O "debian/$name/usr/libexec/$name/launcher" | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "build-deb: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
installed_size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)

cat >"$root/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $(dpkg --print-architecture)
Maintainer: Morvenhal Launcher Team <launcher@morvenhal.example>
Installed-Size: $installed_size
Depends: $depends
Section: games
Priority: optional
Description: launcher of the online role-playing game Morvenhal
 Installs the game Morvenhal and keeps it up to date from the studio's
 release server, checking every downloaded file before anything is
 replaced; signs the player in, shows the game servers with their player
 counts and the game's news, and starts the game in Russian or English.
 .
 Each user runs the launcher from an installation directory of their own
 under ~/.local/share/morvenhal-launcher, which holds the game, the
 settings and the saved sign-in.
CONTROL

(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$(dirname "$out")"
dpkg-deb --root-owner-group -Zxz --build "$root" "$out"

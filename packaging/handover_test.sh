#!/usr/bin/env bash
# Installs the desktop files into a temporary prefix and checks that the desktop would
# hand snapshot files and tarnwick: links to our entry.
set -euo pipefail
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL $*"; exit 1; }

desktop-file-validate "$src/tarnwick.desktop" || fail "desktop-file-validate refused the entry"
echo "ok   desktop-file-validate accepts the entry"

# Only the packaging files' install rules, into the temporary prefix.
cmake -DCMAKE_INSTALL_PREFIX="$tmp/prefix" -P "$build/packaging/cmake_install.cmake" >/dev/null
data="$tmp/prefix/share"
for f in applications/tarnwick.desktop mime/packages/tarnwick.xml icons/hicolor/scalable/apps/tarnwick.svg; do
  [ -f "$data/$f" ] || fail "not installed: $f"
done
echo "ok   cmake --install puts the entry, the file type and the icon in the data folders"

export XDG_DATA_HOME="$data" XDG_DATA_DIRS="$data" XDG_CONFIG_HOME="$tmp/config" XDG_CONFIG_DIRS="$tmp/config"
export HOME="$tmp/home" XDG_CURRENT_DESKTOP=X-Generic
unset DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID || true
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
update-mime-database "$data/mime" >/dev/null 2>&1 || fail "update-mime-database"
command -v update-desktop-database >/dev/null && update-desktop-database "$data/applications" >/dev/null 2>&1 || true

echo "{}" | gzip > "$tmp/shop.tarnwick"
got=$(xdg-mime query filetype "$tmp/shop.tarnwick" 2>/dev/null || true)
if [ -n "$got" ] && [ "$got" != "application/x-tarnwick-snapshot" ]; then
  # On a desktop without its own tool xdg-mime asks file(1), which reads only the gzip
  # magic; the shared database must still know the type by its name.
  grep -q 'application/x-tarnwick-snapshot' "$data/mime/globs2" || fail "the .tarnwick type is unknown ($got)"
fi
grep -q '\*\.tarnwick' "$data/mime/globs2" || fail "no glob for .tarnwick"
echo "ok   the shared-mime-info database knows *.tarnwick"

for t in application/x-tarnwick-snapshot x-scheme-handler/tarnwick; do
  got=$(xdg-mime query default "$t")
  [ "$got" = "tarnwick.desktop" ] || fail "xdg-mime query default $t gave '$got'"
  echo "ok   xdg-mime names tarnwick.desktop for $t"
done
echo "all passed"

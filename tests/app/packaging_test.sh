#!/usr/bin/env bash
# Installs the program into a scratch prefix and checks its desktop entry and
# that the desktop names .kwd and .di files as ours, by glob and by content.
set -euo pipefail
build=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
test -x "$prefix/bin/miru"
desktop-file-validate "$prefix/share/applications/miru.desktop"
grep -q '^Exec=miru %U$' "$prefix/share/applications/miru.desktop"
# Offered for blank and audio discs and CUE sheets; never for .iso or folders.
mimes=$(sed -n 's/^MimeType=//p' "$prefix/share/applications/miru.desktop")
for t in application/x-miru-action application/x-miru-discimage application/x-cue x-content/blank-cd x-content/blank-dvd x-content/audio-cdda; do
    case ";$mimes" in *";$t;"*) ;; *) echo "MimeType lacks $t" >&2; exit 1 ;; esac
done
case "$mimes" in *inode/directory*|*iso9660*|*x-cd-image*) echo "MimeType claims too much: $mimes" >&2; exit 1 ;; esac
# The install brought the desktop's caches up to date, so GIO finds the handler.
grep -q 'x-content/audio-cdda=.*miru.desktop' "$prefix/share/applications/mimeinfo.cache"
got=$(PATH="$prefix/bin:$PATH" XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share:/usr/share" XDG_CONFIG_HOME="$scratch/config" \
      XDG_CURRENT_DESKTOP=GNOME gio mime x-content/audio-cdda 2>/dev/null || true)
case "$got" in *miru.desktop*) ;; *) echo "gio does not offer miru for audio CDs: $got" >&2; exit 1 ;; esac
test ! -e "$scratch/config/mimeapps.list"
for size in 16 32 48 64 128 256; do test -s "$prefix/share/icons/hicolor/${size}x${size}/apps/miru.png"; done
test -s "$prefix/share/icons/hicolor/scalable/apps/miru.svg"
XDG_DATA_DIRS="$prefix/share:/usr/share" update-mime-database "$prefix/share/mime"

banner=$'*************************************************\r\n*                                               *\r\n*      This file is generated automatically     *\r\n*                                               *\r\n*           PLEASE, DO NOT MODIFY IT            *\r\n*                                               *\r\n*************************************************\r\n'
printf '%sType = 35\r\n' "$banner" > "$scratch/action.kwd"
printf '%sNum Of Sessions = 1\r\n' "$banner" > "$scratch/image.di"
check() {
    local file=$1 want=$2 got
    got=$(XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share:/usr/share" \
          gio info -a standard::content-type "$file" | sed -n 's/.*standard::content-type: //p')
    if [ "$got" != "$want" ]; then
        echo "$file: content type $got, expected $want" >&2
        exit 1
    fi
}
check "$scratch/action.kwd" application/x-miru-action
check "$scratch/image.di" application/x-miru-discimage
echo "packaging ok"

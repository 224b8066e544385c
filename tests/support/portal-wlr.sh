#!/usr/bin/env bash
# Builds, once, the wlroots backend of the screen-cast portal from Debian's source package, changed
# so that it offers shared-memory frames where the compositor has no GPU (pixman rendering): the
# packaged one always asks for a DMA-BUF format there and never starts a stream.
#   portal-wlr.sh CACHE_DIR   prints the path of the built xdg-desktop-portal-wlr
set -euo pipefail
cache=${1:?usage: portal-wlr.sh CACHE_DIR}
binary=$cache/xdg-desktop-portal-wlr
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock -w 300 9 || { echo "portal-wlr.sh: $cache is locked by another build" >&2; exit 1; }
if [[ ! -x $binary ]]; then
  work=$(mktemp -d "$cache/src.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # Needs the deb-src lines that scripts/deps.sh adds.
  (cd "$work" && timeout 300 apt-get source -q --download-only xdg-desktop-portal-wlr >"$work/source.log" 2>&1 &&
    dpkg-source -x ./*.dsc src >>"$work/source.log" 2>&1) ||
    { echo "portal-wlr.sh: can't get Debian's xdg-desktop-portal-wlr source:" >&2; tail -5 "$work/source.log" >&2; exit 1; }
  src=$work/src
  file=$src/src/screencast/screencast.c
  grep -q 'cast->ctx->state->screencast_version >= 3' "$file" ||
    { echo "portal-wlr.sh: the DMA-BUF branch in $file is not where expected" >&2; exit 1; }
  sed -i 's/cast->ctx->state->screencast_version >= 3/cast->ctx->state->screencast_version >= 3 \&\& cast->ctx->gbm/' "$file"
  (cd "$src" && meson setup -Dsystemd=disabled -Dman-pages=disabled build >"$work/build.log" 2>&1 &&
    ninja -C build >>"$work/build.log" 2>&1) ||
    { echo "portal-wlr.sh: build failed:" >&2; tail -20 "$work/build.log" >&2; exit 1; }
  cp "$src/build/xdg-desktop-portal-wlr" "$binary.tmp" && mv "$binary.tmp" "$binary"
fi
echo "$binary"

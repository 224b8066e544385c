#!/usr/bin/env bash
# What the desktop reads of an installation: the menu entry, the software centre's metainfo, the
# icon sizes, the user unit and the manual pages, checked by the tools that read them.
#   metadata_test.sh BUILD_DIR SOURCE_DIR   (inside isolated.sh)
set -euo pipefail
build=$1 source=$2
. "$source/tests/package/lib.sh"
prefix=$QUILLORY_SANDBOX/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

desktop-file-validate "$prefix/share/applications/com.norvash.pellux.mac.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/com.norvash.pellux.mac.metainfo.xml" >/dev/null ||
  { appstreamcli validate --no-net "$prefix/share/metainfo/com.norvash.pellux.mac.metainfo.xml"; fail "metainfo"; }
grep -q "<release version=\"$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")\"" \
  "$prefix/share/metainfo/com.norvash.pellux.mac.metainfo.xml" || fail "the metainfo's release is not the project's version"

for size in 16 22 24 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x$size/apps/com.norvash.pellux.mac.png
  [[ $(identify -format '%wx%h' "$png") == "${size}x$size" ]] || fail "$png is not ${size}x$size"
done

unit=$prefix/lib/systemd/user/com.norvash.pellux.mac.camera.service
grep -qx "ExecStart=$prefix/libexec/quillory/com_norvash_pellux_mac_camera" "$unit" || fail "the unit starts $(grep ExecStart "$unit")"
MANPATH=$prefix/share/man systemd-analyze verify --user "$unit"

# A manual page says what the program's --help says: each option and the words describing it.
flat() { tr -s ' \n' '  '; }
for program in Quillory_for_Mac quillory-tablet quillory-camera-viewer; do
  page=$(MANWIDTH=1000 man -l -P cat "$prefix/share/man/man1/$program.1.gz" 2>/dev/null | flat)
  "$prefix/bin/$program" --help | grep -E '^  +-' | while read -r line; do
    option=${line%% *}
    description=$(sed -E 's/^[^ ]+( [^ ]+)? *//' <<<"$line")  # past the option and its argument
    [[ "$page" == *"$option"* ]] || fail "$program.1 lacks $option"
    [[ "$page" == *"$(flat <<<"$description")"* ]] || fail "$program.1 does not describe $option as --help does: $description"
  done
done
echo PASS

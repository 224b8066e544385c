# A headless KDE Plasma desktop for one test program, sourced by isolated.sh --kde after its session
# bus, PipeWire, WirePlumber and the accessibility bus are up: kwin_wayland (virtual output at
# 1920x1080, llvmpipe), xdg-desktop-portal with KDE's backend.
# Known content: a window, app id and title "quillory-marker", 400x300, #ffd000, that prints a
# changing number in its top-left corner until $QUILLORY_SANDBOX/still exists (quillory-marker-window).
# The "Screen Sharing" dialog is answered as a person would (kde-dialog.py): each dialog appends a
# line to $QUILLORY_SANDBOX/chooser.log; restoring is allowed, the window named in
# $QUILLORY_SANDBOX/share-window (else the first screen) clicked, and Share pressed; "Cancel" while
# $QUILLORY_SANDBOX/refuse exists; no answer while $QUILLORY_SANDBOX/hold exists.
# QUILLORY_KWIN_PID is KWin's process.
support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

mkdir -p "$sandbox/portals"
cp /usr/share/xdg-desktop-portal/portals/kde.portal "$sandbox/portals/"
export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR="$sandbox/portals" \
  KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
# The packaged binary carries the file capability cap_sys_resource, which a container may not grant:
# a plain copy runs without it.
cp /usr/bin/kwin_wayland "$sandbox/kwin_wayland"
kwin_started=$(date +%s%N)
"$sandbox/kwin_wayland" --virtual --width 1920 --height 1080 --socket wayland-kde >"$sandbox/kwin.log" 2>&1 &
pids+=($!)
export QUILLORY_KWIN_PID=$!
wait_for 30 test -S "$XDG_RUNTIME_DIR/wayland-kde"
export WAYLAND_DISPLAY=wayland-kde
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_DESKTOP_PORTAL_DIR \
  KDE_FULL_SESSION KDE_SESSION_VERSION
has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
# KWin takes its name on the bus a moment before its scripting answers there.
wait_for 30 dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.loadScript \
  "string:$support_dir/kde-place.js" string:quillory-place
dbus-send --session --print-reply --dest=org.kde.KWin /Scripting org.kde.kwin.Scripting.start >/dev/null
wait_for 20 grep -q quillory-place-loaded "$sandbox/kwin.log"

QT_QPA_PLATFORM=wayland "${QUILLORY_BUILD_DIR:-/tmp/quillory}/tests/platform/screencapture/quillory-marker-window" \
  >"$sandbox/marker.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q painted "$sandbox/marker.log"

/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde >"$sandbox/xdg-desktop-portal-kde.log" 2>&1 &
pids+=($!)
wait_for 20 has_name org.freedesktop.impl.portal.desktop.kde
/usr/libexec/xdg-desktop-portal >"$sandbox/xdg-desktop-portal.log" 2>&1 &
pids+=($!)
wait_for 20 has_name org.freedesktop.portal.Desktop

[[ -n ${QUILLORY_KDE_NO_ANSWER:-} ]] || /usr/bin/python3 "$support_dir/kde-dialog.py" answer >"$sandbox/kde-dialog.log" 2>&1 &
pids+=($!)
[[ -n ${QUILLORY_KDE_NO_ANSWER:-} ]] || wait_for 30 grep -q "pointer ready" "$sandbox/kde-dialog.log"
export QUILLORY_KDE_STARTED_MS=$(( ($(date +%s%N) - kwin_started) / 1000000 ))

kde_session_teardown() {
  [[ -d $XDG_RUNTIME_DIR/doc ]] && fusermount3 -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true
}
trap 'kde_session_teardown; cleanup' EXIT

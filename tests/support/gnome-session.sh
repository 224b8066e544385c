# A headless GNOME desktop for one test program, sourced by isolated.sh --gnome after its session
# bus, PipeWire, WirePlumber and the accessibility bus are up: gnome-shell (virtual monitor Meta-0 at
# 1920x1080, llvmpipe), xdg-desktop-portal with its GNOME and GTK backends.
# Known content: background #2060a0 below GNOME's black top bar; a window, app id and title
# "quillory-marker", 400x300, #ffd000, that prints a changing number in its top-left corner
# (Mutter's streams deliver only on damage) until $QUILLORY_SANDBOX/still exists
# (quillory-marker-window). GNOME places it, so tests find it in the pictures.
# The "Screen Share" dialog is answered over the accessibility bus as a person would
# (gnome-dialog.py): each dialog appends a line to $QUILLORY_SANDBOX/chooser.log; the monitor is
# chosen, or the window named in $QUILLORY_SANDBOX/share-window, then Share is pressed; "Cancel"
# while $QUILLORY_SANDBOX/refuse exists; no answer while $QUILLORY_SANDBOX/hold exists.
# `gnome-dialog.py stop` presses the top bar's screen-sharing stop as a person would.
# QUILLORY_GNOME_SHELL_PID is gnome-shell's process.
support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# GNOME asks the system bus for logind, accounts and more: a private one answers that nothing is
# there, rather than the host's. With /run/systemd visible Mutter takes the machine for a systemd
# one and looks for its login session, which a container has not.
dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/system_bus_socket" --nofork --nopidfile \
  >"$sandbox/system-bus.log" 2>&1 &
pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/system_bus_socket"
wait_for 20 test -S "$XDG_RUNTIME_DIR/system_bus_socket"

# Only GNOME's own portal backends: others installed beside them would answer for it.
mkdir -p "$sandbox/portals"
cp /usr/share/xdg-desktop-portal/portals/gnome.portal /usr/share/xdg-desktop-portal/portals/gtk.portal "$sandbox/portals/"
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome XDG_DESKTOP_PORTAL_DIR="$sandbox/portals"
gsettings set org.gnome.desktop.background picture-options none
gsettings set org.gnome.desktop.background primary-color '#2060a0'
gsettings set org.gnome.desktop.background color-shading-type solid
gsettings set org.gnome.desktop.interface enable-animations false

# A mount namespace of its own needs root's rights, which a user namespace gives where they lack.
private_mounts=(unshare --mount --propagation private)
"${private_mounts[@]}" true 2>/dev/null || private_mounts=(unshare --user --map-root-user --mount --propagation private)
gnome_shell_started=$(date +%s%N)
"${private_mounts[@]}" sh -c \
  'mount -t tmpfs none /run/systemd 2>/dev/null; exec gnome-shell --headless --wayland --no-x11 --virtual-monitor 1920x1080' \
  >"$sandbox/gnome-shell.log" 2>&1 &
pids+=($!)
export QUILLORY_GNOME_SHELL_PID=$!
has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
wait_for 30 has_name org.gnome.Mutter.ScreenCast
wait_for 30 grep -q 'GNOME Shell started' "$sandbox/gnome-shell.log"
export WAYLAND_DISPLAY=wayland-0
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_SESSION_DESKTOP \
  DBUS_SYSTEM_BUS_ADDRESS XDG_DESKTOP_PORTAL_DIR

# Mutter draws no window decorations: Qt would draw its own around the marker.
QT_QPA_PLATFORM=wayland QT_WAYLAND_DISABLE_WINDOWDECORATION=1 \
  "${QUILLORY_BUILD_DIR:-/tmp/quillory}/tests/platform/screencapture/quillory-marker-window" >"$sandbox/marker.log" 2>&1 &
pids+=($!)
wait_for 20 grep -q painted "$sandbox/marker.log"
# GNOME starts in its overview; a person leaves it with Escape.
/usr/bin/python3 "$support_dir/gnome-dialog.py" leave-overview >>"$sandbox/gnome-dialog.log" 2>&1

/usr/libexec/xdg-desktop-portal-gnome >"$sandbox/xdg-desktop-portal-gnome.log" 2>&1 &
pids+=($!)
wait_for 20 has_name org.freedesktop.impl.portal.desktop.gnome
/usr/libexec/xdg-desktop-portal-gtk >"$sandbox/xdg-desktop-portal-gtk.log" 2>&1 &
pids+=($!)
wait_for 20 has_name org.freedesktop.impl.portal.desktop.gtk
/usr/libexec/xdg-desktop-portal >"$sandbox/xdg-desktop-portal.log" 2>&1 &
pids+=($!)
wait_for 20 has_name org.freedesktop.portal.Desktop

/usr/bin/python3 "$support_dir/gnome-dialog.py" answer >>"$sandbox/gnome-dialog.log" 2>&1 &
pids+=($!)
export QUILLORY_GNOME_STARTED_MS=$(( ($(date +%s%N) - gnome_shell_started) / 1000000 ))

# The document portal, started by the portal, mounts a FUSE file system that must go first.
gnome_session_teardown() {
  [[ -d $XDG_RUNTIME_DIR/doc ]] && fusermount3 -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true
}
trap 'gnome_session_teardown; cleanup' EXIT

# A headless Wayland desktop for one test, sourced by isolated.sh --sway after its session bus,
# PipeWire and WirePlumber are up: sway (pixman rendering, output HEADLESS-1 at 1920x1080), the
# screen-cast portal's wlroots backend (built once by portal-wlr.sh) and xdg-desktop-portal.
# Known content: background #2060a0; a floating foot window, app id "quillory-marker", at
# (200, 100), 400x300, background #ffd000, that prints a changing number in its top-left corner
# (the portal's streams deliver only on damage) until $QUILLORY_SANDBOX/still exists.
# The portal's chooser is a script: it appends a line to $QUILLORY_SANDBOX/chooser.log for each
# dialog and grants HEADLESS-1, or refuses while $QUILLORY_SANDBOX/refuse exists; it stays open
# (a user who has not answered yet) while $QUILLORY_SANDBOX/hold exists.
# QUILLORY_PORTAL_WLR_PID and QUILLORY_SWAY_PID are the sharing backend's and sway's processes.
support_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
portal_wlr=$("$support_dir/portal-wlr.sh" "${QUILLORY_BUILD_DIR:-/tmp/quillory}/tests/portal-wlr")

mkdir -p "$XDG_CONFIG_HOME/sway" "$XDG_CONFIG_HOME/xdg-desktop-portal-wlr" "$sandbox/portals"
cat >"$sandbox/chooser.sh" <<CHOOSER
#!/bin/sh
echo chooser >>"$sandbox/chooser.log"
while [ -e "$sandbox/hold" ]; do sleep 0.05; done
[ -e "$sandbox/refuse" ] || echo HEADLESS-1
CHOOSER
chmod +x "$sandbox/chooser.sh"
cat >"$sandbox/marker.sh" <<MARKER
#!/bin/sh
printf '\033[?25l'
n=0
while :; do
  [ -e "$sandbox/still" ] || { n=\$((n + 1)); printf '\r%s' "\$n"; }
  sleep 0.05
done
MARKER
chmod +x "$sandbox/marker.sh"
cat >"$XDG_CONFIG_HOME/sway/config" <<SWAY
output HEADLESS-1 resolution 1920x1080 position 0 0 bg #2060a0 solid_color
default_border none
default_floating_border none
focus_follows_mouse no
for_window [app_id="quillory-marker"] floating enable, resize set 400 300, move position 200 100
exec foot --app-id=quillory-marker -o colors.background=ffd000 -o colors.foreground=000000 $sandbox/marker.sh
exec touch $sandbox/sway-ready
SWAY
printf '[screencast]\nchooser_type=simple\nchooser_cmd=%s\nmax_fps=30\n' "$sandbox/chooser.sh" \
  >"$XDG_CONFIG_HOME/xdg-desktop-portal-wlr/config"
printf '[portal]\nDBusName=org.freedesktop.impl.portal.desktop.wlr\nInterfaces=org.freedesktop.impl.portal.ScreenCast;org.freedesktop.impl.portal.Screenshot;\nUseIn=wlroots;sway;\n' \
  >"$sandbox/portals/wlr.portal"

export XDG_CURRENT_DESKTOP=sway XDG_SESSION_TYPE=wayland XDG_DESKTOP_PORTAL_DIR="$sandbox/portals"
# sway refuses to run as root; in a user namespace it is an ordinary user.
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  unshare --user --map-user=1000 --map-group=1000 sway -c "$XDG_CONFIG_HOME/sway/config" >"$sandbox/sway.log" 2>&1 &
pids+=($!)
export QUILLORY_SWAY_PID=$!
wait_for 20 test -e "$sandbox/sway-ready"
WAYLAND_DISPLAY=$(cd "$XDG_RUNTIME_DIR" && ls wayland-* | grep -v lock | head -1)
SWAYSOCK=$(ls "$XDG_RUNTIME_DIR"/sway-ipc.*.sock | head -1)
export WAYLAND_DISPLAY SWAYSOCK
wait_for 20 bash -c 'swaymsg -t get_tree | grep -q quillory-marker'
dbus-update-activation-environment WAYLAND_DISPLAY SWAYSOCK XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_DESKTOP_PORTAL_DIR

has_name() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}
"$portal_wlr" -l INFO >"$sandbox/portal-wlr.log" 2>&1 &
pids+=($!)
export QUILLORY_PORTAL_WLR_PID=$!
wait_for 20 has_name org.freedesktop.impl.portal.desktop.wlr
/usr/libexec/xdg-desktop-portal >"$sandbox/xdg-desktop-portal.log" 2>&1 &
pids+=($!)
wait_for 20 has_name org.freedesktop.portal.Desktop

# The document portal, started by the portal, mounts a FUSE file system that must go first.
sway_session_teardown() {
  [[ -d $XDG_RUNTIME_DIR/doc ]] && fusermount3 -u -z "$XDG_RUNTIME_DIR/doc" 2>/dev/null || true
}
trap 'sway_session_teardown; cleanup' EXIT

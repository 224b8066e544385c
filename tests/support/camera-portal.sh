# Sourced by isolated.sh for --camera-portal, after the session bus and PipeWire are up: the
# desktop portal with its Camera interface, the camera already granted, as a meeting app meets it.
# xdg-desktop-portal exports Camera only when a backend of the current desktop declares the Access
# interface; declaring it is enough, since a granted camera never asks the backend.
portal_dir="$sandbox/portals"
mkdir -p "$portal_dir"
cat >"$portal_dir/quillory-test.portal" <<'PORTAL'
[portal]
DBusName=org.freedesktop.impl.portal.desktop.quillorytest
Interfaces=org.freedesktop.impl.portal.Access;
UseIn=quillory-test
PORTAL
export XDG_DESKTOP_PORTAL_DIR="$portal_dir" XDG_CURRENT_DESKTOP=quillory-test
# A portal the bus starts by itself on a first call must see the same.
dbus-update-activation-environment XDG_DESKTOP_PORTAL_DIR XDG_CURRENT_DESKTOP

owned() {  # owned NAME: whether NAME has an owner on the bus, asked without starting it
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

/usr/libexec/xdg-permission-store --replace >"$sandbox/permission-store.log" 2>&1 &
pids+=($!)
wait_for 20 owned org.freedesktop.impl.portal.PermissionStore
# What a person grants once: unsandboxed programs (app id "") may use the camera.
dbus-send --session --print-reply --dest=org.freedesktop.impl.portal.PermissionStore \
  /org/freedesktop/impl/portal/PermissionStore org.freedesktop.impl.portal.PermissionStore.SetPermission \
  string:devices boolean:true string:camera string: array:string:yes >/dev/null

/usr/libexec/xdg-desktop-portal --replace >"$sandbox/portal.log" 2>&1 &
pids+=($!)
wait_for 20 owned org.freedesktop.portal.Desktop
dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop \
  org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.Camera string:version | grep -q uint32 ||
  { echo "camera-portal.sh: the portal has no Camera interface" >&2; exit 1; }

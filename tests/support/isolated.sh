#!/usr/bin/env bash
# Runs one test in a sandbox of its own: fresh XDG_RUNTIME_DIR, XDG config/data/cache/state and HOME, and,
# when asked, the servers it needs, all stopped again when the test ends.
#   isolated.sh [--x11] [--pipewire] [--sway] [--gnome] [--kde] -- command args...
# --x11       Xvfb (-noreset) at 3840x1080 with openbox; DISPLAY is set.
# --pipewire  a session dbus-daemon, pipewire and wireplumber; PIPEWIRE_RUNTIME_DIR is set.
# --sway      --pipewire, then a headless sway with the screen-cast portal (sway-session.sh).
# --gnome     --pipewire and --a11y, then a headless GNOME with its screen-cast portal (gnome-session.sh).
# --kde       --pipewire and --a11y, then a headless KDE Plasma with its screen-cast portal (kde-session.sh).
# --camera-portal  --pipewire and the desktop portal, camera granted (camera-portal.sh).
# --a11y      a session dbus-daemon and the accessibility bus, switched on as a screen reader does.
set -euo pipefail

want_x11=0
want_pipewire=0
want_sway=0
want_gnome=0
want_kde=0
want_camera_portal=0
want_a11y=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --x11) want_x11=1 ;;
    --pipewire) want_pipewire=1 ;;
    --sway) want_pipewire=1 want_sway=1 ;;
    --gnome) want_pipewire=1 want_a11y=1 want_gnome=1 ;;
    --kde) want_pipewire=1 want_a11y=1 want_kde=1 ;;
    --camera-portal) want_pipewire=1 want_camera_portal=1 ;;
    --a11y) want_a11y=1 ;;
    --) shift; break ;;
    *) echo "isolated.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

sandbox=$(mktemp -d /tmp/quillory-test.XXXXXX)
chmod 700 "$sandbox"
export XDG_RUNTIME_DIR="$sandbox/run" XDG_CONFIG_HOME="$sandbox/config" XDG_DATA_HOME="$sandbox/data"
export XDG_CACHE_HOME="$sandbox/cache" XDG_STATE_HOME="$sandbox/state" HOME="$sandbox/home" QUILLORY_SANDBOX="$sandbox"
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$HOME"
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
pids=()

cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$sandbox"
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS command...
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "isolated.sh: timed out waiting for: $*" >&2
  return 1
}

if (( want_x11 )); then
  # A display number nobody uses: try from a random start.
  for ((n = 0; n < 50; n++)); do
    d=$(( 100 + (RANDOM % 800) ))
    [[ -e /tmp/.X11-unix/X$d || -e /tmp/.X$d-lock ]] && continue
    break
  done
  Xvfb ":$d" -screen 0 3840x1080x24 -noreset -nolisten tcp +extension Composite +extension RANDR \
    +extension DAMAGE +extension XFIXES +extension MIT-SHM >"$sandbox/xvfb.log" 2>&1 &
  pids+=($!)
  export DISPLAY=":$d"
  wait_for 20 xdpyinfo -display "$DISPLAY"
  # Openbox runs its startup command once it manages windows; its check window comes earlier, and
  # a window mapped in between can be left unmanaged for good.
  openbox --sm-disable --startup "touch $sandbox/openbox-ready" >"$sandbox/openbox.log" 2>&1 &
  pids+=($!)
  wait_for 20 test -e "$sandbox/openbox-ready"
fi

start_session_bus() {
  [[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ]] && return 0
  dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --nofork --nopidfile \
    >"$sandbox/dbus.log" 2>&1 &
  pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
  wait_for 20 test -S "$XDG_RUNTIME_DIR/bus"
}

if (( want_pipewire )); then
  start_session_bus
  pipewire >"$sandbox/pipewire.log" 2>&1 &
  pids+=($!)
  export QUILLORY_PIPEWIRE_PID=$!
  wait_for 20 test -S "$XDG_RUNTIME_DIR/pipewire-0"
  wireplumber >"$sandbox/wireplumber.log" 2>&1 &
  pids+=($!)
  wait_for 20 bash -c 'pw-cli info 0 | grep -q id'
fi
(( want_camera_portal )) && source "$(dirname "${BASH_SOURCE[0]}")/camera-portal.sh"

if (( want_a11y )); then
  start_session_bus
  # The bus launcher starts on demand; turning it on is what Orca does, and toolkits that see it
  # on publish their widgets.
  wait_for 20 dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled variant:boolean:true
fi

(( want_sway )) && source "$(dirname "${BASH_SOURCE[0]}")/sway-session.sh"
(( want_gnome )) && source "$(dirname "${BASH_SOURCE[0]}")/gnome-session.sh"
(( want_kde )) && source "$(dirname "${BASH_SOURCE[0]}")/kde-session.sh"

set +e
"$@"
status=$?
set -e
if (( status != 0 )); then
  for log in "$sandbox"/*.log; do
    [[ -s "$log" ]] && { echo "--- $(basename "$log")"; tail -n 30 "$log"; }
  done
fi
exit $status

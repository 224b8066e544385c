#!/usr/bin/env bash
# The main job: installs what is missing, builds, installs Quillory for Mac into out/install and
# starts it from there.
#   run.sh [SECONDS]
# On a desktop the app simply starts (tray icon and the "Quillory for Mac" window).
# On a machine without a display it starts Xvfb + openbox, the tablet stand-in, writes the app's
# settings (the stand-in's address, testPattern=true) into a scratch XDG_CONFIG_HOME, starts the
# installed app, which shares the test pattern at once, and prints what the stand-in receives once
# a second. When the panel first lists what can be shown it picks the whole screen, and, as a new
# choice while sharing does, that switches the sharing from the test pattern to the screen, where a
# window with a moving ball keeps the picture changing. After a few seconds it saves a screenshot of
# the panel as out/panel.png; the latest picture the stand-in received is out/received.jpg. It
# stops after SECONDS (default 30; 0 runs until Ctrl-C).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=$root/out/install
seconds=${1:-30}

if [[ "${1:-}" == "--headless-inside" ]]; then
  # Runs inside tests/support/isolated.sh --x11: DISPLAY and a scratch XDG_CONFIG_HOME are set.
  seconds=$2
  log=$QUILLORY_SANDBOX/tablet.log
  "$prefix/bin/quillory-tablet" --port 0 --save "$root/out/received.jpg" >"$log" 2>&1 &
  tablet=$!
  for _ in $(seq 50); do [[ -s "$log" ]] && break; sleep 0.1; done
  address=$(head -n 1 "$log")
  echo "run: tablet stand-in at $address"
  printf '[General]\naddress=%s\ntestPattern=true\n' "$address" >"$XDG_CONFIG_HOME/com.norvash.pellux.mac.conf"
  "$prefix/bin/Quillory_for_Mac" &
  app=$!
  tail -n +2 -f "$log" &
  follower=$!
  # Once the panel's first refresh picks the whole screen, pictures go out only when the screen
  # changes: something on it must move.
  xsetroot -solid '#20324a'
  gst-launch-1.0 -q videotestsrc pattern=ball is-live=true \
    ! video/x-raw,width=640,height=360,framerate=30/1 ! videoconvert ! ximagesink >/dev/null 2>&1 &
  painter=$!
  trap 'kill $app $tablet $follower $painter 2>/dev/null || true; wait 2>/dev/null || true' EXIT
  sleep 4
  window=$(xdotool search --sync --onlyvisible --name "^Quillory for Mac$" | head -n 1)
  import -window "$window" "$root/out/panel.png" && echo "run: screenshot of the panel in out/panel.png"
  if (( seconds > 0 )); then
    sleep $(( seconds > 4 ? seconds - 4 : 0 ))
  else
    wait "$app"
  fi
  exit 0
fi

bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$root/build"
cmake --install "$root/build" --prefix "$prefix" >/dev/null
echo "run: installed into $prefix"

if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$prefix/bin/Quillory_for_Mac"
fi
exec bash "$root/tests/support/isolated.sh" --x11 -- bash "$root/scripts/run.sh" --headless-inside "$seconds"

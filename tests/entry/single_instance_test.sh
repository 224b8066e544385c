#!/usr/bin/env bash
# One app at a time, with two real processes on a real X server: a second start shows, raises and
# focuses the running app's window (minimised, or behind another window) and ends, without touching
# the settings or the camera; once the first has died, a new start runs as the first.
#   single_instance_test.sh APP   (inside isolated.sh --x11)
set -euo pipefail
app=$1
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
. "$source_dir/tests/package/lib.sh"
trap stop_started EXIT

windows() { xdotool search --onlyvisible --name '^Quillory for Mac$' 2>/dev/null | sort -u; }
one_window() { [[ $(windows | wc -l) == 1 ]]; }
settings=$XDG_CONFIG_HOME/com.norvash.pellux.mac.conf

start "$QUILLORY_SANDBOX/first.log" "$app"
first=$!
wait_until 60 one_window || { cat "$QUILLORY_SANDBOX/first.log"; fail "the first start shows no window"; }
window=$(windows)
wait_until 20 test -e "$settings" || fail "the first start wrote no settings"
# Another window to stand in front of it.
start /dev/null gst-launch-1.0 -q videotestsrc is-live=true ! video/x-raw,width=320,height=240 ! ximagesink
other() { other=$(xdotool search --onlyvisible --class '^(gst-launch-1.0|GStreamer)$' 2>/dev/null | head -n 1) && [[ -n $other ]]; }
wait_until 20 other || fail "no other window"

active_is() { [[ $(xdotool getactivewindow 2>/dev/null) == "$1" ]]; }
shown() { one_window && [[ $(windows) == "$window" ]] && active_is "$window" &&
          xprop -id "$window" _NET_WM_STATE | grep -qv _NET_WM_STATE_HIDDEN; }

for case in "behind another window" "minimised"; do
  echo "--- a second start while the window is $case"
  xdotool windowactivate --sync "$other"
  [[ $case == minimised ]] && xdotool windowminimize --sync "$window"
  wait_until 10 bash -c "[[ \$(xdotool getactivewindow) != $window ]]" || fail "$case: the window still has the focus"
  before=$(stat -c '%Y.%y %s' "$settings"; md5sum <"$settings")
  status=0
  strace -f -qq -e trace=%file,connect -o "$QUILLORY_SANDBOX/second.trace" timeout 20 "$app" \
    >"$QUILLORY_SANDBOX/second.log" 2>&1 || status=$?
  (( status == 0 )) || { cat "$QUILLORY_SANDBOX/second.log"; fail "$case: the second start ended with $status"; }
  wait_until 10 shown || fail "$case: the running window is not shown and focused ($(windows | wc -l) windows, active $(xdotool getactivewindow))"
  kill -0 "$first" || fail "$case: the first app ended"
  [[ $before == "$(stat -c '%Y.%y %s' "$settings"; md5sum <"$settings")" ]] || fail "$case: the settings changed"
  # What the second start touched: no settings, nothing of the camera's, nothing in the runtime
  # folder but the lock and the socket of the running app.
  grep -F "com.norvash.pellux.mac.conf" "$QUILLORY_SANDBOX/second.trace" && fail "$case: the second start read the settings"
  touched=$(grep -oE "\"$XDG_RUNTIME_DIR/[^\"]*\"" "$QUILLORY_SANDBOX/second.trace" | sort -u | tr '\n' ' ')
  [[ $touched == "\"$XDG_RUNTIME_DIR/com.norvash.pellux.mac.lock\" \"$XDG_RUNTIME_DIR/com.norvash.pellux.mac.socket\" " ]] ||
    fail "$case: the second start touched $touched"
done

echo "--- after the first app died, a new start runs by itself; one more, while it comes up, ends"
kill -KILL "$first"
wait "$first" 2>/dev/null || true
wait_until 10 bash -c '! xdotool search --onlyvisible --name "^Quillory for Mac$"' || fail "the killed app's window stays"
start "$QUILLORY_SANDBOX/third.log" "$app"
third=$!
sleep 0.2
status=0
timeout 60 "$app" >"$QUILLORY_SANDBOX/fourth.log" 2>&1 || status=$?
(( status == 0 )) || { cat "$QUILLORY_SANDBOX/fourth.log"; fail "a start while the first comes up ended with $status"; }
wait_until 60 one_window || { cat "$QUILLORY_SANDBOX/third.log"; fail "a start after the first died shows no window"; }
sleep 1
one_window || fail "$(windows | wc -l) windows"
kill -0 "$third" || fail "the new start ended"
echo PASS

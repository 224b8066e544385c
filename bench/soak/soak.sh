#!/usr/bin/env bash
# isolated: --x11 --pipewire --a11y
# The long run: the installed app sharing the screen to the tablet stand-in with the camera on over
# a PipeWire test webcam, a PipeWire client reading "Quillory Camera", and the stand-in started
# again every so often on the same address, so that the app reconnects. Every 30 s one line:
# elapsed, the app's resident memory and descriptors, the extension's, the pictures the stand-in
# received in the interval, the camera frames the reader received in it, reconnects so far; at the
# end first against last and the growth per minute.
#   soak.sh [--build DIR] [--interval S] [--restart S] [--warmup S] [MINUTES]
# DIR: a configured and built tree to install (default: build/ of this checkout); MINUTES default 10;
# --interval between lines (default 30 s); --restart: the stand-in is stopped and started again this
# often (default 30 s, half an interval after the lines; 0: never); --warmup: the camera on this long
# before the first line (default 30 s).
# Starts itself inside tests/support/isolated.sh --x11 --pipewire --a11y unless it runs in one (the
# line above tells scripts/bench.sh so).
set -euo pipefail
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$source_dir/build
interval=30
restart_every=30
warmup=30
minutes=10
args=("$@")
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) build=$(cd "$2" && pwd); shift ;;
    --interval) interval=$2; shift ;;
    --restart) restart_every=$2; shift ;;
    --warmup) warmup=$2; shift ;;
    -h | --help) sed -n '3,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "soak.sh: unknown option $1" >&2; exit 64 ;;
    *) minutes=$1 ;;
  esac
  shift
done
[[ "$minutes" =~ ^[0-9]+$ && "$interval" =~ ^[0-9]+$ && "$restart_every" =~ ^[0-9]+$ && "$warmup" =~ ^[0-9]+$ && $interval -gt 0 ]] ||
  { echo "soak.sh: MINUTES, --interval and --restart take whole numbers" >&2; exit 64; }
if [[ -z "${QUILLORY_SANDBOX:-}" || -z "${DISPLAY:-}" || -z "${QUILLORY_PIPEWIRE_PID:-}" ]]; then
  exec bash "$source_dir/tests/support/isolated.sh" --x11 --pipewire --a11y -- bash "${BASH_SOURCE[0]}" "${args[@]}"
fi

fail() { echo "soak: $*" >&2; exit 1; }
wait_until() {  # wait_until SECONDS command...
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
press=$build/tests/package/quillory-a11y-press
[[ -f "$build/CMakeCache.txt" ]] || fail "no built tree at $build"
[[ -x "$press" ]] || fail "no $press (build the target quillory-a11y-press)"

prefix=$QUILLORY_SANDBOX/prefix
cmake --install "$build" --prefix "$prefix" >"$QUILLORY_SANDBOX/install.log" 2>&1 ||
  { cat "$QUILLORY_SANDBOX/install.log"; fail "cmake --install"; }

started=()
stop_all() {
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill "${started[i]}" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT

# The stand-in, with ink being drawn; started again on the same port and key, so the app's stored
# address stays right. One log over all its runs.
tablet_log=$QUILLORY_SANDBOX/tablet.log
tablet=
start_tablet() {  # start_tablet ARGS...
  "$prefix/bin/quillory-tablet" --events --demo-ink --no-qr "$@" >>"$tablet_log" 2>&1 &
  tablet=$!
  started+=("$tablet")
}
start_tablet --port 0
wait_until 20 test -s "$tablet_log" || fail "the stand-in did not start"
address=$(head -n 1 "$tablet_log")
[[ "$address" =~ ^http://127\.0\.0\.1:([0-9]+)/([A-Za-z0-9]+)/$ ]] || fail "the stand-in says $address"
port=${BASH_REMATCH[1]} key=${BASH_REMATCH[2]}
printf '[General]\naddress=%s\ntestPattern=true\n' "$address" >"$XDG_CONFIG_HOME/com.norvash.pellux.mac.conf"

# A webcam as PipeWire offers one, and something moving on the screen the app shares once it lists it.
gst-launch-1.0 -q videotestsrc pattern=smpte is-live=true \
  ! video/x-raw,format=YUY2,width=1280,height=720,framerate=30/1 ! pipewiresink mode=provide \
  stream-properties=props,media.class=Video/Source,media.role=Camera,node.name=soak-webcam \
  >"$QUILLORY_SANDBOX/webcam.log" 2>&1 &
started+=($!)
xsetroot -solid '#20324a'
gst-launch-1.0 -q videotestsrc pattern=ball is-live=true \
  ! video/x-raw,width=640,height=360,framerate=30/1 ! videoconvert ! ximagesink >/dev/null 2>&1 &
started+=($!)
wait_until 20 bash -c 'pw-cli ls Node | grep -q "node.name = \"soak-webcam\""' || fail "no PipeWire webcam"

app_log=$QUILLORY_SANDBOX/app.log
"$prefix/bin/Quillory_for_Mac" >"$app_log" 2>&1 &
app=$!
started+=("$app")
pictures() { grep -c '^picture ' "$tablet_log" || true; }
some_pictures() { (( $(pictures) >= 5 )); }
wait_until 60 some_pictures || { cat "$app_log"; fail "no pictures reached the stand-in"; }

# The camera as a person turns it on: "Install Quillory Camera", then "Turn on".
"$press" "$app" "Install Quillory Camera" || { cat "$app_log"; fail "no \"Install Quillory Camera\" to press"; }
record=$XDG_RUNTIME_DIR/quillory-extensions/com.norvash.pellux.mac.camera.service
extension=
found_extension() { extension=$(sed -n 's/^pid=//p' "$record" 2>/dev/null) && [[ -n "$extension" ]]; }
wait_until 30 found_extension || { cat "$app_log"; fail "the activation started no extension"; }
started+=("$extension")
wait_until 30 bash -c 'pw-cli ls Node | grep -q "node.description = \"Quillory Camera\""' ||
  fail "no PipeWire node \"Quillory Camera\""
"$press" "$app" "Turn on" || { cat "$app_log"; fail "no \"Turn on\" to press"; }

# The meeting application: a PipeWire client reading the camera and counting what it gets. Started
# again should it end; the frames of its earlier runs are kept.
reader_log=
reader=
reader_runs=0
frames_before=0
start_reader() {
  reader_runs=$((reader_runs + 1))
  reader_log=$QUILLORY_SANDBOX/reader-$reader_runs.log
  gst-launch-1.0 -v pipewiresrc target-object=quillory-camera \
    ! video/x-raw,format=BGRA,width=1280,height=720 \
    ! fakesink silent=false \
    >"$reader_log" 2>&1 &
  reader=$!
  started+=("$reader")
}
reader_frames() { grep -c 'last-message = chain' "$reader_log" 2>/dev/null || true; }  # the current reader's so far
frames_total() {
  if ! kill -0 "$reader" 2>/dev/null; then
    frames_before=$((frames_before + $(reader_frames)))
    start_reader
  fi
  echo $((frames_before + $(reader_frames)))
}
start_reader
some_frames() { (( $(reader_frames) > 0 )); }
wait_until 30 some_frames || { cat "$reader_log"; fail "the reader got no frames of \"Quillory Camera\""; }

rss_mb() { awk '/^VmRSS:/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status" 2>/dev/null || echo "-"; }
fds() { ls "/proc/$1/fd" 2>/dev/null | wc -l; }
# The web engine's processes, the app's descendants: their memory beside the app's own.
descendants_rss_mb() {
  local kib=0 pid pids=() queue=("$1")
  while ((${#queue[@]})); do
    for pid in $(pgrep -P "${queue[0]}" 2>/dev/null); do pids+=("$pid") queue+=("$pid"); done
    queue=("${queue[@]:1}")
  done
  for pid in "${pids[@]}"; do
    kib=$((kib + $(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || echo 0)))
  done
  awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }'
}
# Connections after the first: the picture link's hellos, the ink page's live sockets.
again() { local n; n=$(grep -c "$1" "$tablet_log" || true); echo $(( n > 0 ? n - 1 : 0 )); }

restarts=0
restart_tablet() {
  kill "$tablet" 2>/dev/null || true
  wait "$tablet" 2>/dev/null || true
  sleep 2  # long enough for the app to notice and retry
  start_tablet --port "$port" --key "$key"
  restarts=$((restarts + 1))
}

# The first line once the camera and the web engine have settled, so that growth is growth.
echo "soak: camera on; ${warmup} s to settle"
sleep "$warmup"
echo "soak: ${minutes} min, a line every ${interval} s; the stand-in restarted every ${restart_every} s (0: never)"
echo "soak: app $app, extension $extension, stand-in at $address"
printf '%8s %7s %7s %7s %7s %7s %8s %7s %10s %7s %8s\n' elapsed app-MB app-fds ext-MB ext-fds web-MB pictures frames reconnects ink-re restarts
start=$(date +%s)
end=$((start + minutes * 60))
next_line=$start
next_restart=$(( restart_every > 0 ? start + restart_every + interval / 2 : end + 1 ))
last_pictures=$(pictures) last_frames=$(frames_total)
first='' last=''
while :; do
  now=$(date +%s)
  if (( now >= next_line )); then
    kill -0 "$app" 2>/dev/null || { tail -n 30 "$app_log"; fail "the app ended"; }
    kill -0 "$extension" 2>/dev/null || fail "the extension ended"
    p=$(pictures) f=$(frames_total)
    line=$(printf '%7ds %7s %7s %7s %7s %7s %8d %7d %10d %7d %8d' $((now - start)) "$(rss_mb "$app")" "$(fds "$app")" \
      "$(rss_mb "$extension")" "$(fds "$extension")" "$(descendants_rss_mb "$app")" $((p - last_pictures)) \
      $((f - last_frames)) "$(again '^hello ')" "$(again '^live ')" "$restarts")
    echo "$line"
    first=${first:-$line} last=$line
    last_pictures=$p last_frames=$f
    (( now >= end )) && break
    next_line=$((next_line + interval))
  fi
  if (( now >= next_restart && now < end )); then
    restart_tablet
    next_restart=$((next_restart + restart_every))
  fi
  sleep 1
done

# first against last: the fields are elapsed, app-MB, app-fds, ext-MB, ext-fds, web-MB.
read -r _ app0 appfd0 ext0 extfd0 web0 _ <<<"$first"
read -r t1 app1 appfd1 ext1 extfd1 web1 _ <<<"$last"
t1=${t1%s}
summary() {  # summary NAME FIRST LAST UNIT
  awk -v n="$1" -v a="$2" -v b="$3" -v u="$4" -v m="$t1" \
    'BEGIN { printf "  %-16s %8s -> %8s %s  (%+.2f %s a minute)\n", n, a, b, u, (m > 0 ? (b - a) * 60 / m : 0), u }'
}
echo "soak: over $((t1 / 60)) min $((t1 % 60)) s, first line against last:"
summary "app memory" "$app0" "$app1" MB
summary "app fds" "$appfd0" "$appfd1" fds
summary "extension memory" "$ext0" "$ext1" MB
summary "extension fds" "$extfd0" "$extfd1" fds
summary "web engine" "$web0" "$web1" MB
echo "  pictures to the stand-in $(( $(pictures) )), camera frames read $(frames_total), stand-in restarts $restarts," \
  "reconnects $(again '^hello ') (ink $(again '^live '))"
errors=$(grep -ciE 'error|critical|fail' "$app_log" || true)
echo "  app log: $(wc -l <"$app_log") lines, $errors naming an error"
(( errors > 0 )) && grep -iE 'error|critical|fail' "$app_log" | sort | uniq -c | sort -rn | head -n 5 | sed 's/^/    /'
exit 0

#!/usr/bin/env bash
# Installs the Debian package into this machine as a user would (apt-get install ./quillory_….deb),
# shares the test pattern from /usr/bin/Quillory_for_Mac with the stand-in, presses "Install
# Quillory Camera" (here, without a systemd user manager, the extension starts as a process of its
# own from /usr/libexec/quillory, under the unit's system-call filter) and watches "Quillory
# Camera". Then it upgrades to a later build of the same sources (the version raised): the old
# camera keeps serving until the new app starts and puts the new extension in its place. Last it
# purges the package while the app runs, and checks that no extension process, no "Quillory
# Camera" and none of the package's files are left.
#   install_test.sh BUILD_DIR SOURCE_DIR PRESS   (as root, inside isolated.sh --x11 --pipewire --a11y)
# PRESS presses a button of an app on the accessibility bus.
# QUILLORY_DEB names a package made already (CI makes it from its Release tree); otherwise it is
# made here from BUILD_DIR. QUILLORY_DEB_NEXT names the later package; otherwise package.sh
# builds it here, in a tree of its own that builds only what the package carries.
set -euo pipefail
build=$1 source=$2 press=$3
. "$source/tests/package/lib.sh"
if [[ $(id -u) -ne 0 ]]; then
  echo "SKIP: installing a package needs root"
  exit 77
fi
if dpkg-query -W -f='${Status}' quillory 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIP: quillory is installed on this machine already; this test would remove it"
  exit 77
fi

deb=${QUILLORY_DEB:-}
if [[ -z "$deb" ]]; then
  deb=$(bash "$source/scripts/package.sh" --build-dir "$build" --output "$QUILLORY_SANDBOX/package" | tail -n 1)
fi
[[ -f "$deb" ]] || fail "no package at $deb"
echo "package: $deb ($(stat -c %s "$deb") bytes)"
version=$(dpkg-deb -f "$deb" Version)
next_version=${version%.*}.$(( ${version##*.} + 1 ))
next=${QUILLORY_DEB_NEXT:-}
if [[ -z "$next" ]]; then
  echo "--- building $next_version from the same sources"
  next=$(bash "$source/scripts/package.sh" --version "$next_version" --build-dir "$QUILLORY_SANDBOX/next" \
           --output "$QUILLORY_SANDBOX/next-package" 2>"$QUILLORY_SANDBOX/next.log" | tail -n 1) ||
    { tail -n 50 "$QUILLORY_SANDBOX/next.log"; fail "the later package could not be made"; }
fi
[[ $(dpkg-deb -f "$next" Version) == "$next_version" ]] || fail "$next is not version $next_version"

# The extension processes of the package: started from its file, or from one an upgrade replaced.
extension_file=/usr/libexec/quillory/com_norvash_pellux_mac_camera
extension_processes() {
  local link
  for link in /proc/[0-9]*/exe; do
    case "$(readlink "$link" 2>/dev/null)" in
      "$extension_file" | "$extension_file (deleted)") link=${link#/proc/}; echo "${link%/exe}" ;;
    esac
  done
}

remove() {
  stop_started
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q quillory >/dev/null 2>&1 || true
}
trap remove EXIT
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "$deb" \
  >"$QUILLORY_SANDBOX/apt.log" 2>&1 || { cat "$QUILLORY_SANDBOX/apt.log"; fail "apt-get install"; }
files=$(dpkg -L quillory)

echo "--- the layout under /usr"
for f in /usr/bin/Quillory_for_Mac /usr/bin/quillory-tablet /usr/bin/quillory-camera-viewer \
         /usr/libexec/quillory/com_norvash_pellux_mac_camera /usr/libexec/quillory/quillory-pipewire-cameras \
         /usr/libexec/quillory/com.norvash.pellux.mac.camera.seccomp \
         /usr/share/applications/com.norvash.pellux.mac.desktop /usr/share/metainfo/com.norvash.pellux.mac.metainfo.xml \
         /usr/share/icons/hicolor/scalable/apps/com.norvash.pellux.mac.svg \
         /usr/share/icons/hicolor/48x48/apps/com.norvash.pellux.mac.png \
         /usr/share/man/man1/Quillory_for_Mac.1.gz /usr/lib/systemd/user/com.norvash.pellux.mac.camera.service; do
  grep -qx "$f" <<<"$files" || fail "the package does not carry $f"
done
desktop-file-validate /usr/share/applications/com.norvash.pellux.mac.desktop
appstreamcli validate --no-net /usr/share/metainfo/com.norvash.pellux.mac.metainfo.xml >/dev/null

echo "--- the installed app shares its test pattern"
start "$QUILLORY_SANDBOX/tablet.log" /usr/bin/quillory-tablet --port 0 --events
wait_until 20 test -s "$QUILLORY_SANDBOX/tablet.log" || fail "the stand-in did not start"
address=$(head -n 1 "$QUILLORY_SANDBOX/tablet.log")
printf '[General]\naddress=%s\ntestPattern=true\n' "$address" >"$XDG_CONFIG_HOME/com.norvash.pellux.mac.conf"
# It shares the test pattern first; once the panel lists the sources it picks the whole screen, whose
# pictures go out only when it changes: something on it moves.
start /dev/null gst-launch-1.0 -q videotestsrc pattern=ball is-live=true \
  ! video/x-raw,width=320,height=240,framerate=15/1 ! videoconvert ! ximagesink
start "$QUILLORY_SANDBOX/app.log" /usr/bin/Quillory_for_Mac
app=$!
pictures() { [[ $(grep -c '^picture ' "$QUILLORY_SANDBOX/tablet.log") -ge ${1:-5} ]]; }
wait_until 60 pictures 5 || { cat "$QUILLORY_SANDBOX/app.log" "$QUILLORY_SANDBOX/tablet.log"; fail "no pictures arrived"; }
grep -m1 '^hello ' "$QUILLORY_SANDBOX/tablet.log" | grep -q ' name=Test pattern$' || fail "the hello does not name the test pattern"
grep -m1 '^picture ' "$QUILLORY_SANDBOX/tablet.log"

# Docks group the window with its menu entry by the window's class.
window=$(xdotool search --sync --onlyvisible --name '^Quillory for Mac$' | head -n 1)
wm_class=$(xprop -id "$window" WM_CLASS)
class=$(sed -n 's/^WM_CLASS(STRING) = "[^"]*", "\(.*\)"$/\1/p' <<<"$wm_class")
wmclass=$(sed -n 's/^StartupWMClass=//p' /usr/share/applications/com.norvash.pellux.mac.desktop)
[[ -n "$class" && "$class" == "$wmclass" ]] || fail "window class \"$class\" ($wm_class), menu entry's StartupWMClass \"$wmclass\""

echo "--- \"Install Quillory Camera\" starts the extension from /usr/libexec/quillory"
exec_start=$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/user/com.norvash.pellux.mac.camera.service)
[[ "$exec_start" == /usr/libexec/quillory/com_norvash_pellux_mac_camera ]] || fail "the unit starts $exec_start"
"$press" "$app" "Install Quillory Camera" || fail "no \"Install Quillory Camera\" to press"
record=$XDG_RUNTIME_DIR/quillory-extensions/com.norvash.pellux.mac.camera.service
extension() { extension=$(sed -n 's/^pid=//p' "$record" 2>/dev/null) && [[ -n "$extension" ]]; }
wait_until 30 extension || { cat "$QUILLORY_SANDBOX/app.log"; fail "the activation started no extension"; }
started+=("$extension")
wait_until 30 camera_node || fail "no PipeWire node \"Quillory Camera\""
[[ $(readlink "/proc/$extension/exe") == "$exec_start" ]] || fail "the extension runs $(readlink "/proc/$extension/exe")"
# Without a user manager it still runs under the unit's system-call rules, without new privileges.
grep -qE '^Seccomp:[[:space:]]+2$' "/proc/$extension/status" || fail "no system-call filter on the extension"
grep -qE '^NoNewPrivs:[[:space:]]+1$' "/proc/$extension/status" || fail "the extension may gain privileges"
/usr/bin/quillory-camera-viewer --frames 3 --timeout 20 | grep -q '^frame 3 1280x720 ' ||
  fail "quillory-camera-viewer read no frames"
timeout 60 gst-launch-1.0 -q pipewiresrc target-object=quillory-camera num-buffers=3 \
  ! video/x-raw,format=BGRA,width=1280,height=720 ! fakesink ||
  fail "PipeWire clients read no frames of \"Quillory Camera\""

echo "--- upgrading to $next_version: the new app puts the new extension in place of the old"
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -q --no-install-recommends "$next" \
  >"$QUILLORY_SANDBOX/apt.log" 2>&1 || { cat "$QUILLORY_SANDBOX/apt.log"; fail "apt-get install (upgrade)"; }
[[ $(dpkg-query -W -f='${Version}' quillory) == "$next_version" ]] || fail "not upgraded"
files=$(dpkg -L quillory)
[[ $(readlink "/proc/$extension/exe") == "$exec_start (deleted)" ]] ||
  fail "the old extension runs $(readlink "/proc/$extension/exe"), not the replaced file"
# Asked again for a while: a loaded machine may list it late. That it is the same process is checked above.
wait_until 10 camera_node || { pw-cli ls Node | grep 'node.description'; fail "the old extension stopped serving with the upgrade"; }
[[ $(/usr/bin/Quillory_for_Mac --version) == "Quillory for Mac $next_version" ]] ||
  fail "the upgraded app says $(/usr/bin/Quillory_for_Mac --version)"
kill "$app"
wait "$app" 2>/dev/null || true
start "$QUILLORY_SANDBOX/app-next.log" /usr/bin/Quillory_for_Mac
app=$!
old=$extension
renewed() { extension && [[ $extension != "$old" ]] && [[ $(readlink "/proc/$extension/exe") == "$exec_start" ]]; }
wait_until 30 renewed || { cat "$QUILLORY_SANDBOX/app-next.log"; fail "the new app left the old extension running"; }
started+=("$extension")
grep -qx "version=$next_version" "$record" || fail "the record names $(grep version= "$record")"
[[ $(extension_processes) == "$extension" ]] || fail "extension processes: $(extension_processes | tr '\n' ' ')"
# The file it runs is the new package's (the old one's is gone).
[[ $(stat -L -c %i "/proc/$extension/exe") == $(stat -c %i "$exec_start") ]] || fail "the extension runs another file"
wait_until 30 camera_node || fail "no PipeWire node \"Quillory Camera\" after the upgrade"
/usr/bin/quillory-camera-viewer --frames 3 --timeout 20 | grep -q '^frame 3 1280x720 ' ||
  fail "quillory-camera-viewer read no frames after the upgrade"
kill -0 "$app" || { cat "$QUILLORY_SANDBOX/app-next.log"; fail "the new app ended"; }

echo "--- purging the package, while the app runs, leaves no camera and nothing behind"
trap stop_started EXIT
DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 purge -y -q quillory >"$QUILLORY_SANDBOX/apt.log" 2>&1 ||
  { cat "$QUILLORY_SANDBOX/apt.log"; fail "apt-get purge"; }
dpkg-query -W -f='${Status}' quillory 2>/dev/null | grep -q 'ok installed' && fail "still installed"
[[ -z $(extension_processes) ]] || fail "extension processes left: $(extension_processes | tr '\n' ' ')"
wait_until 10 bash -c "! pw-cli ls Node 2>/dev/null | grep -q 'node.description = \"Quillory Camera\"'" ||
  fail "\"Quillory Camera\" stays in PipeWire"
remove
left=()
dirs=()
while read -r f; do
  if [[ -d "$f" ]]; then dirs+=("$f"); elif [[ -e "$f" ]]; then left+=("$f"); fi
done <<<"$files"
# A folder still there must be another package's (/usr/share/icons/hicolor/48x48/apps, say).
if (( ${#dirs[@]} )); then
  while read -r line; do
    left+=("${line#*pattern }")
  done < <(dpkg -S "${dirs[@]}" 2>&1 >/dev/null | grep 'no path found matching')
fi
(( ${#left[@]} == 0 )) || fail "left behind: ${left[*]}"
echo "PASS"

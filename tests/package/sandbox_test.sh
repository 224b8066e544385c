#!/usr/bin/env bash
# The camera unit's sandbox does not break the extension: its command runs under the unit's own
# restrictions, a feeder trusted as the app feeds its sink, and a viewer and a PipeWire client
# read the fed frames through it.
#   sandbox_test.sh EXTENSION FEEDER VIEWER SOURCE_DIR SECCOMP   (inside isolated.sh --pipewire)
# SECCOMP is the build's seccomp program of the unit's system-call rules, the one the app applies
# to a detached extension.
# With a systemd user manager the unit's [Service] settings go to systemd-run --user. Without one
# (CI, containers) bwrap applies them: a network namespace of its own (PrivateNetwork), the file
# system read-only but for the runtime folder (ProtectSystem=strict, ReadWritePaths=%t), an empty
# home (ProtectHome=tmpfs), private /tmp and /dev, a user namespace if it asks for one
# (PrivateUsers), no capabilities, no new privileges, and the unit's system-call rules as a seccomp program (SystemCallFilter, SystemCallErrorNumber,
# RestrictAddressFamilies, MemoryDenyWriteExecute).
set -euo pipefail
extension=$1 feeder=$2 viewer=$3 source=$4 seccomp=$5
. "$source/tests/package/lib.sh"
trap stop_started EXIT

unit=$QUILLORY_SANDBOX/com.norvash.pellux.mac.camera.service
sed -e "s|@QUILLORY_EXTENSION_PATH@|$extension|; s|@PROJECT_VERSION@|0|" \
  "$source/packaging/com.norvash.pellux.mac.camera.service.in" >"$unit"
grep -q '^PrivateNetwork=yes$' "$unit" || fail "the unit has no PrivateNetwork=yes"

if systemctl --user show-environment >/dev/null 2>&1; then
  echo "--- under systemd-run --user"
  properties=()
  while read -r line; do properties+=(-p "$line"); done < <(
    sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -E '^[A-Za-z]+=' | grep -vE '^(ExecStart|Restart)=')
  name=quillory-sandbox-test-$$
  systemd-run --user --quiet --collect --unit "$name" "${properties[@]}" "$extension"
  trap 'systemctl --user stop "$name" 2>/dev/null || true; stop_started' EXIT
  wait_until 30 systemctl --user is-active --quiet "$name" || fail "the unit did not start"
  extension_pid=$(systemctl --user show -p MainPID --value "$name")
else
  echo "--- under bwrap (no systemd user manager here)"
  users=()
  grep -qx 'PrivateUsers=yes' "$unit" && users=(--unshare-user --uid "$(id -u)" --gid "$(id -g)")
  exec 3<"$seccomp"
  # The build tree stays visible wherever it lies (under /tmp or a home in CI and for developers),
  # as /usr/libexec is for the installed unit: the extension checks its trusted feeder's file there.
  build=${QUILLORY_BUILD_DIR:-$(dirname "$(dirname "$extension")")}
  start "$QUILLORY_SANDBOX/extension.log" bwrap --ro-bind / / --dev /dev --tmpfs /tmp --tmpfs "$HOME" \
    --ro-bind "$build" "$build" --bind "$XDG_RUNTIME_DIR" "$XDG_RUNTIME_DIR" --unshare-net --unshare-ipc "${users[@]}" --cap-drop ALL --new-session \
    --die-with-parent --seccomp 3 -- "$extension"
  exec 3<&-
  bwrap_pid=$!
  child() { extension_pid=$(tr -d ' ' <"/proc/$bwrap_pid/task/$bwrap_pid/children") && [[ -n "$extension_pid" ]]; }
  wait_until 20 child ||
    { cat "$QUILLORY_SANDBOX/extension.log"; fail "bwrap started nothing"; }
fi

wait_until 30 camera_node || { cat "$QUILLORY_SANDBOX/extension.log" 2>/dev/null; fail "no PipeWire node \"Quillory Camera\""; }
# The restrictions hold: it is in a network of its own, filtered, without new privileges.
[[ $(readlink "/proc/$extension_pid/ns/net") != $(readlink /proc/self/ns/net) ]] || fail "the extension shares our network"
grep -qE '^Seccomp:[[:space:]]+2$' "/proc/$extension_pid/status" || fail "no system-call filter on the extension"
grep -qE '^NoNewPrivs:[[:space:]]+1$' "/proc/$extension_pid/status" || fail "the extension may gain privileges"

# The feeder runs as a user's app does, without capabilities: the kernel lets the extension, which
# has none, see who a peer is only then (root's, as in CI, would hide it).
start "$QUILLORY_SANDBOX/feeder.log" setpriv --bounding-set -all --inh-caps -all "$feeder" --fps 30
wait_until 20 grep -q '^inode ' "$QUILLORY_SANDBOX/feeder.log" || { cat "$QUILLORY_SANDBOX/feeder.log"; fail "the sink refused the feeder"; }
# Fed frames reach meeting applications in the feeder's own memory.
fed() {
  "$viewer" --frames 10 --timeout 10 >"$QUILLORY_SANDBOX/viewer.log" || return 1
  local inode
  for inode in $(sed -n 's/^frame .* inode \([0-9]*\) .*/\1/p' "$QUILLORY_SANDBOX/viewer.log"); do
    grep -qx "inode $inode" "$QUILLORY_SANDBOX/feeder.log" && return 0
  done
  return 1
}
wait_until 30 fed || { cat "$QUILLORY_SANDBOX/viewer.log"; fail "the viewer saw none of the fed frames"; }
timeout 60 gst-launch-1.0 -q pipewiresrc target-object=quillory-camera num-buffers=5 \
  ! video/x-raw,format=BGRA,width=1280,height=720 ! fakesink || fail "PipeWire clients read no frames"
echo PASS

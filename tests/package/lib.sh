# Shared by the package tests: run inside tests/support/isolated.sh, with QUILLORY_SANDBOX set.

fail() { echo "FAIL: $*" >&2; exit 1; }

# wait_until SECONDS command...: polls until the command succeeds.
wait_until() {
  local limit=$(( $1 * 10 )); shift
  for ((n = 0; n < limit; n++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# Processes this test started, ended when it ends (isolated.sh then stops its servers).
started=()
start() {  # start LOG command...: runs it in the background; its pid is in $!
  "${@:2}" >"$1" 2>&1 &
  started+=($!)
}
stop_started() {
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}

# The PipeWire node of the camera, by its name.
camera_node() { pw-cli ls Node 2>/dev/null | grep -q 'node.description = "Quillory Camera"'; }

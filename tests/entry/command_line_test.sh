#!/usr/bin/env bash
# The command line: --help prints the usage the manual page gives, --version the release, both exit
# 0; anything else says so and exits 2. None of them starts the app: no display is needed, no
# settings are written and no instance lock is taken. (The manual page's options are checked
# against --help with the other pages, in tests/package/metadata_test.sh.)
#   command_line_test.sh APP VERSION   (inside isolated.sh)
set -uo pipefail
app=$1 version=$2
unset DISPLAY WAYLAND_DISPLAY
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# arguments # status # stdout # stderr (Python regular expressions for the whole output; empty: none)
cases=(
  "--help#0#Usage: Quillory_for_Mac \[--help \| --version\]
.*  --help .*
  --version .*#"
  "--version#0#Quillory for Mac ${version//./\\.}#"
  "--version --help#0#Usage: .*#"
  "--bogus#2##Quillory_for_Mac: unknown option --bogus
Try \"Quillory_for_Mac --help\"\."
  "--help -platform xcb#2##Quillory_for_Mac: unknown option -platform
.*"
  "picture.png#2##Quillory_for_Mac: unexpected argument picture\.png
.*"
)
for c in "${cases[@]}"; do
  IFS='#' read -r -d '' arguments status out err <<<"$c" || true
  err=${err%$'\n'}
  read -r -a argv <<<"$arguments"
  timeout 20 "$app" "${argv[@]}" >"$QUILLORY_SANDBOX/out" 2>"$QUILLORY_SANDBOX/err"
  got=$?
  [[ $got == "$status" ]] || fail "$arguments: exit $got, not $status ($(cat "$QUILLORY_SANDBOX/err"))"
  for stream in out err; do
    expected=${!stream}
    text=$(cat "$QUILLORY_SANDBOX/$stream")
    if [[ -z "$expected" ]]; then
      [[ -z "$text" ]] || fail "$arguments: unexpected std$stream: $text"
    else
      # the whole output, across lines
      python3 -c 'import re,sys; sys.exit(0 if re.fullmatch(sys.argv[1], sys.argv[2], re.S) else 1)' \
        "$expected" "$text" || fail "$arguments: std$stream is
$text"
    fi
  done
  left=$(find "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" -mindepth 1 | head -n 3)
  [[ -z "$left" ]] || fail "$arguments: the app started: $left"
done

(( failures == 0 )) || exit 1
echo PASS

#!/usr/bin/env bash
# Builds and runs every benchmark under bench/; each prints its own figures.
#   bench.sh [NAME_FILTER]
# A benchmark that is a script names the servers it needs in a line "# isolated: OPTIONS"
# (isolated.sh's options); the others get --x11 --pipewire.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$root/build"
filter=${1:-}
find "$root/build/bench" -type f -executable -not -path '*/CMakeFiles/*' | sort | while read -r b; do
  [[ -n "$filter" && "$b" != *"$filter"* ]] && continue
  echo "=== $(basename "$b")"
  wrap=(--x11 --pipewire)
  if [[ $(head -c 2 "$b") == '#!' ]]; then
    line=$(sed -n 's/^# isolated: //p' "$b" | head -n 1)
    [[ -n "$line" ]] && read -ra wrap <<<"$line"
  fi
  "$root/tests/support/isolated.sh" "${wrap[@]}" -- "$b" || echo "(exit $?)"
done

#!/usr/bin/env bash
# Builds and runs every benchmark under bench/; each prints its own figures.
#   bench.sh [NAME_FILTER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
bash "$root/scripts/build.sh" "$root/build"
filter=${1:-}
find "$root/build/bench" -type f -executable -not -path '*/CMakeFiles/*' | sort | while read -r b; do
  [[ -n "$filter" && "$b" != *"$filter"* ]] && continue
  echo "=== $(basename "$b")"
  "$root/tests/support/isolated.sh" --x11 --pipewire -- "$b" || echo "(exit $?)"
done

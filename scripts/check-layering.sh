#!/usr/bin/env bash
# The system's own classes include only platform interfaces and the standard library; backends
# (platform/*/linux, platform/pipewire), test fakes and toolkit headers belong to the process
# entries (entry/ folders and main.cpp), where a backend is chosen and handed down.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
allowed='^#include (<[a-z_0-9]+>|<nlohmann/json\.hpp>|"platform/[a-z]+/[A-Za-z]+\.h"|"[A-Za-z]+\.h")$'
status=0
for f in Quillory_for_Mac/*.h Quillory_for_Mac/*.cpp com_norvash_pellux_mac_camera/*.h com_norvash_pellux_mac_camera/*.cpp; do
  [[ -e "$f" && "$(basename "$f")" != main.cpp ]] || continue
  while IFS= read -r line; do
    include=$(sed -E 's/[[:space:]]+/ /g; s/ *\/\/.*$//' <<<"$line")
    if ! grep -Eq "$allowed" <<<"$include" || grep -q '"platform/pipewire/' <<<"$include"; then
      echo "$f: $include: a system class includes only platform interfaces and the standard library" >&2
      status=1
    fi
  done < <(grep -E '^[[:space:]]*#[[:space:]]*include' "$f")
done
exit $status

#!/usr/bin/env bash
# The system's own classes include only platform interfaces and the standard library; backends
# (platform/*/linux, platform/pipewire), test fakes and toolkit headers belong to the process
# entries (entry/ folders and main.cpp), where a backend is chosen and handed down. What their
# libraries link follows the same line: platform interfaces only, backends at the entries.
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

# What the system's libraries link, from CMake's own target graph of a tree configured for the
# purpose: everything they reach through their links is a platform interface's library
# (platform_<interface>, of platform/<interface>/; the PipeWire backend is not one) or outside the
# project. A declaration in an interface header whose definition lives in a backend shows up here.
system_libraries=(quillory_app_core camera_extension_core)
graph=$(mktemp -d)
trap 'rm -rf "$graph"' EXIT
printf '%s\n' 'set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)' 'set(GRAPHVIZ_GENERATE_DEPENDERS FALSE)' \
  'set(GRAPHVIZ_EXTERNAL_LIBS FALSE)' >"$graph/CMakeGraphVizOptions.cmake"
if ! cmake -S "$root" -B "$graph" --graphviz="$graph/targets.dot" >"$graph/configure.log" 2>&1; then
  cat "$graph/configure.log" >&2
  echo "check-layering: the tree does not configure, so what its libraries link is unknown" >&2
  exit 1
fi
interfaces=$(find platform -mindepth 1 -maxdepth 1 -type d ! -name pipewire -printf 'platform_%f\n')
# Edges are written "node1" -> "node2" [...] // from -> to
if ! awk -v roots="${system_libraries[*]}" -v interfaces="$interfaces" '
  match($0, /\/\/ [^ ]+ -> [^ ]+ *$/) {
    split(substr($0, RSTART + 3), edge, " -> ")
    sub(/ *$/, "", edge[2])
    links[edge[1]] = links[edge[1]] " " edge[2]
    known[edge[1]] = 1
  }
  END {
    split(interfaces, list, "\n")
    for (i in list) interface[list[i]] = 1
    bad = 0
    n = split(roots, root, " ")
    for (r = 1; r <= n; r++) {
      if (!(root[r] in known)) {
        printf "check-layering: no library %s in the build (renamed? update the list)\n", root[r] > "/dev/stderr"
        bad = 1
        continue
      }
      delete seen; delete via
      head = 0; tail = 0; queue[tail++] = root[r]; seen[root[r]] = 1
      while (head < tail) {
        from = queue[head++]
        m = split(links[from], to, " ")
        for (j = 1; j <= m; j++) {
          if (to[j] in seen) continue
          seen[to[j]] = 1; via[to[j]] = from; queue[tail++] = to[j]
          if (!(to[j] in interface)) {
            path = to[j]
            for (p = from; p != root[r]; p = via[p]) path = p " -> " path
            printf "%s links %s: a system class links only platform interfaces; backends are linked at the process entries\n", root[r], path > "/dev/stderr"
            bad = 1
          }
        }
      }
    }
    exit bad
  }' "$graph/targets.dot"; then
  status=1
fi
exit $status

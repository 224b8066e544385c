#!/usr/bin/env bash
# Clang's thread-safety analysis over our own code: a field that a mutex or a queue guards
# (GUARDED_BY, platform/base/ThreadAnnotations.h) is touched only with it held. A clang tree that
# is only configured gives the compile commands; each source is then checked, not compiled.
#   check-thread-safety.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${QUILLORY_THREAD_SAFETY_BUILD:-$root/build-thread-safety}}
jobs=${QUILLORY_THREAD_SAFETY_JOBS:-$(nproc)}
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug >/dev/null
checks="-fsyntax-only -Wthread-safety -Werror=thread-safety"

# The system's classes and the platform layer, not the process entries (they only wire things up)
# nor generated code. Each line is the source's own compile command, checking only, with every
# other warning left to the GCC trees.
python3 - "$root" "$build/compile_commands.json" "$checks" >"$build/thread-safety.commands" <<'PY'
import json, re, shlex, sys
root, commands, checks = sys.argv[1] + "/", sys.argv[2], sys.argv[3]
for entry in json.load(open(commands)):
    file = entry["file"].removeprefix(root)
    if file == entry["file"] or not re.match(r"(Quillory_for_Mac|com_norvash_pellux_mac_camera|platform)/", file):
        continue
    if re.search(r"(^|/)entry/|/main\.cpp$", file):
        continue
    command = re.sub(r" -W\S+", "", re.sub(r" -c ", " ", re.sub(r" -o \S+", "", entry["command"], count=1), count=1))
    print(f"cd {shlex.quote(entry['directory'])} && {command} {checks}")
PY

# The interfaces and the test fakes, whose bodies are in their headers: all of them in one source.
headers=$build/thread-safety-headers.cpp
(cd "$root" && for h in platform/*/*.h platform/*/testing/*.h; do echo "#include \"$h\""; done) >"$headers"
echo "clang++-14 -std=c++20 -I$(printf %q "$root") $(pkg-config --cflags libpipewire-0.3) $checks $(printf %q "$headers")" \
  >>"$build/thread-safety.commands"

count=$(wc -l <"$build/thread-safety.commands")
# With -d, xargs takes each line as it is, quotes and all.
if xargs -d '\n' -n1 -P"$jobs" bash -c 'eval "$1"' _ <"$build/thread-safety.commands"; then
  echo "thread-safety: $count sources clean"
else
  echo "thread-safety: failed (each source's command is a line of $build/thread-safety.commands)"
  exit 1
fi

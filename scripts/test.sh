#!/usr/bin/env bash
# The whole test suite from a fresh machine: dependencies; a Release build with every test; the unit
# tests again under AddressSanitizer + UndefinedBehaviorSanitizer and, with a few real-process tests,
# under ThreadSanitizer; the fuzzers for a minute each. Our own builds treat warnings as errors; a
# user's build does not.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
jobs=$(nproc)
parallel=$(( jobs > 4 ? jobs / 2 : 2 ))
step() { echo "=== test.sh: $* ($(date -u +%T))"; }
passed=0
run_ctest() {  # ctest, counting what passed for the closing line
  local out
  out=$(mktemp)
  ctest "$@" 2>&1 | tee "$out"
  passed=$(( passed + $(grep -Eo 'tests passed, 0 tests failed out of [0-9]+' "$out" | grep -Eo '[0-9]+$' || echo 0) ))
  rm -f "$out"
}

step "Layering: the system's classes include and link only platform interfaces"
bash "$root/scripts/check-layering.sh"

step "Thread safety: clang's analysis of what each mutex and queue guards"
bash "$root/scripts/check-thread-safety.sh"

step "Release build, its Debian package, every test"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=Release -DQUILLORY_WERROR=ON
# The package comes from the tree just built; the install test puts that package on this machine.
bash "$root/scripts/package.sh" --build-dir "$root/build" --output "$root/out/package"
export QUILLORY_DEB
QUILLORY_DEB=$(ls "$root"/out/package/quillory_*.deb)
run_ctest --test-dir "$root/build" --output-on-failure -j"$parallel"

# The sanitizer trees build only what their tests need.
step "AddressSanitizer + UndefinedBehaviorSanitizer, unit tests"
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=address \
  -DQUILLORY_WERROR=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs" --target quillory_unit_tests
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp \
  run_ctest --test-dir "$root/build-asan" --output-on-failure -j"$parallel" -L unit

step "ThreadSanitizer, unit tests and real-process tests"
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=thread \
  -DQUILLORY_WERROR=ON >/dev/null
cmake --build "$root/build-tsan" -j"$jobs" --target quillory_tsan_tests
TSAN_OPTIONS="suppressions=$root/tests/support/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  run_ctest --test-dir "$root/build-tsan" --output-on-failure -j"$parallel" -L 'unit|tsan'
step "Fuzzing, a minute per target, from the kept corpus"
bash "$root/scripts/fuzz.sh" 60
passed=$(( passed + $(wc -l <"$root/build-fuzz/fuzz/fuzzers.txt") ))
step "done"
echo "test.sh: $passed passed, 0 failed"

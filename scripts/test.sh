#!/usr/bin/env bash
# The whole test suite from a fresh machine: dependencies, a normal build with every test, and a
# second build with AddressSanitizer + UndefinedBehaviorSanitizer running the unit tests.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"
jobs=$(nproc)
parallel=$(( jobs > 4 ? jobs / 2 : 2 ))

bash "$root/scripts/build.sh" "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j"$parallel"

# The sanitizer tree builds only what the unit tests need.
cmake -S "$root" -B "$root/build-asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_SANITIZE=ON >/dev/null
cmake --build "$root/build-asan" -j"$jobs" --target quillory_unit_tests
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp
ctest --test-dir "$root/build-asan" --output-on-failure -j"$parallel" -L unit

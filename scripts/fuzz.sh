#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) in a clang tree with ASan + UBSan and runs each for SECONDS
# (default 60), starting from its kept corpus. Fails when any target finds a crash, a leak or a
# hang; the inputs that show it are written to out/fuzz/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=${QUILLORY_FUZZ_BUILD:-$root/build-fuzz}
findings=$root/out/fuzz
bash "$root/scripts/deps.sh"
jobs=$(nproc)

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLORY_FUZZ=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quillory_fuzzers

export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/support/lsan.supp
# Each target runs on a core of its own, as many at once as there are cores.
run_one() {  # run_one NAME CORPUS
  local name=$1 corpus=$2 work=$build/fuzz/work/$1
  # New inputs go to a scratch folder; the kept corpus only changes by hand.
  mkdir -p "$work" "$findings/$name"
  if "$build/fuzz/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$findings/$name/" -print_final_stats=1 "$work" "$corpus" >"$findings/$name.log" 2>&1; then
    echo "fuzz: $name clean after ${seconds}s ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$findings/$name.log" | grep -o '[0-9]*$') runs)"
  else
    tail -n 40 "$findings/$name.log"
    echo "fuzz: $name FAILED; the input is in $findings/$name/ (replay: $build/fuzz/bin/$name <file>)"
    touch "$findings/$name.failed"
  fi
}
rm -f "$findings"/*.failed
while read -r name corpus; do
  [[ -n $name ]] || continue
  while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
  echo "fuzz: $name for ${seconds}s"
  run_one "$name" "$corpus" &
done < "$build/fuzz/fuzzers.txt"
wait
! compgen -G "$findings/*.failed" >/dev/null

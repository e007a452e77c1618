#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a
# while, starting from its seed corpus in tests/fuzz/corpus/.
#   scripts/fuzz.sh [-t SECONDS] [TARGET ...]     (default: 20 s, every target)
# New inputs go to build/fuzz/corpus/<target>/, crashes to
# build/fuzz/crashes/<target>/; the tree's seed corpus is never changed.
# Exits non-zero when a target crashes or leaks.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
if [ "${1:-}" = "-t" ]; then
  seconds=$2
  shift 2
fi

CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVR_FUZZ=ON -DVR_BUILD_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$(nproc)" --target fuzz_targets

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

failed=()
for t in "${targets[@]}"; do
  bin=build/fuzz/tests/fuzz/$t
  work=build/fuzz/corpus/$t
  crashes=build/fuzz/crashes/$t
  mkdir -p "$work" "$crashes"
  log=build/fuzz/$t.log
  seeds=tests/fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=
  status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
      -artifact_prefix="$crashes/" "$work" $seeds >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "$t: ${runs:-?} runs in ${seconds} s, nothing found"
  else
    echo "$t: FAILED after ${runs:-?} runs (exit $status); see $log and $crashes/"
    tail -30 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi

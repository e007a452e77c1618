#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for a
# while, starting from its seed corpus in tests/fuzz/corpus/.
#   scripts/fuzz.sh [-t SECONDS] [-j JOBS] [--build-only|--no-build] [TARGET ...]
# Default: 20 s, one target at a time, every target.  -j runs that many
# targets at once (each is one process).  Only the fuzz targets are built.
# New inputs go to build/fuzz/corpus/<target>/, crashes to
# build/fuzz/crashes/<target>/; the tree's seed corpus is never changed.
# Exits non-zero when a target crashes or leaks.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=20
jobs=1
build=1
run=1
while [ $# -gt 0 ]; do
  case $1 in
    -t) seconds=$2; shift 2 ;;
    -j) jobs=$2; shift 2 ;;
    --build-only) run=0; shift ;;
    --no-build) build=0; shift ;;
    -*) echo "usage: scripts/fuzz.sh [-t SECONDS] [-j JOBS] [--build-only|--no-build] [TARGET ...]" >&2; exit 2 ;;
    *) break ;;
  esac
done

if [ $build -eq 1 ]; then
  CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVR_FUZZ=ON -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
  cmake --build build/fuzz -j "$(nproc)" --target fuzz_targets
fi
[ $run -eq 1 ] || exit 0

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < <(find build/fuzz/tests/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

# One target: runs it, then prints one line (and the log's tail when it
# failed); exits with the target's status.
fuzz_one() {
  local t=$1
  local bin=build/fuzz/tests/fuzz/$t
  local work=build/fuzz/corpus/$t
  local crashes=build/fuzz/crashes/$t
  mkdir -p "$work" "$crashes"
  local log=build/fuzz/$t.log
  local seeds=tests/fuzz/corpus/$t
  [ -d "$seeds" ] || seeds=
  local status=0
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bin" -max_total_time="$seconds" -print_final_stats=1 -close_fd_mask=1 \
      -artifact_prefix="$crashes/" "$work" $seeds >"$log" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ $status -eq 0 ]; then
    echo "$t: ${runs:-?} runs in ${seconds} s, nothing found"
  else
    { echo "$t: FAILED after ${runs:-?} runs (exit $status); see $log and $crashes/"; tail -30 "$log"; } |
      sed "2,\$s/^/$t: /"
  fi
  return $status
}

# Up to $jobs targets at once; a failed one is noted when it ends.
failed=()
declare -A running=()
reap() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  [ $status -eq 0 ] || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do reap; done
  fuzz_one "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do reap; done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi

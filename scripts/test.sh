#!/usr/bin/env bash
# Sets everything up and runs every test: installs what is missing, then
# configures, builds and tests a Release build and an ASan+UBSan build.
#   scripts/test.sh [release|asan ...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(release asan)
jobs=$(nproc)

for cfg in "${configs[@]}"; do
  case $cfg in
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_SANITIZE=ON) ;;
    *) echo "unknown build: $cfg (release or asan)" >&2; exit 2 ;;
  esac
  echo "== $cfg: configure and build"
  cmake -S . -B "build/$cfg" -G Ninja "${flags[@]}" >/dev/null
  cmake --build "build/$cfg" -j "$jobs"
  echo "== $cfg: test"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$cfg" -j "$jobs" --output-on-failure --no-tests=error
done
echo "== all tests passed (${configs[*]})"

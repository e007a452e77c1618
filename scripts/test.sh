#!/usr/bin/env bash
# Sets everything up and runs every test: installs what is missing, then
# configures, builds and tests a Release build and an ASan+UBSan build.
#   scripts/test.sh [release|asan ...]
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
# The QEMU bench's kernel image, unpacked into the cache (never installed).
tests/qemu/kernel-image.sh --fetch build/cache/kernel >/dev/null ||
  echo "test: no kernel image for the QEMU bench; it will be skipped" >&2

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
  cmake -S . -B "build/$cfg" -G Ninja "${flags[@]}" -DVR_BUILD_TESTS=ON -DVR_BUILD_BENCH=ON >/dev/null
  cmake --build "build/$cfg" -j "$jobs"
  echo "== $cfg: test"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$cfg" -j "$jobs" --output-on-failure --no-tests=error
done
echo "== all tests passed (${configs[*]})"

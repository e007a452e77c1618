#!/usr/bin/env bash
# Sets everything up and runs every test: installs what is missing, then
# configures, builds and tests a Release build and an ASan+UBSan build,
# runs every fuzz target for a short while (clang, build/fuzz) and the
# short soak (on the Release build).
#   scripts/test.sh [release|asan|fuzz|soak ...]
# VR_FUZZ_SECONDS (default 10) and VR_SOAK_SECONDS (default 60) bound the
# last two stages; scripts/fuzz.sh and scripts/soak.sh run the long forms.
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
# The QEMU bench's kernel image, unpacked into the cache (never installed).
tests/qemu/kernel-image.sh --fetch build/cache/kernel >/dev/null ||
  echo "test: no kernel image for the QEMU bench; it will be skipped" >&2

configs=("$@")
[ ${#configs[@]} -gt 0 ] || configs=(release asan fuzz soak)
jobs=$(nproc)

for cfg in "${configs[@]}"; do
  case $cfg in
    fuzz)
      echo "== fuzz: every target for ${VR_FUZZ_SECONDS:-10} s"
      scripts/fuzz.sh -t "${VR_FUZZ_SECONDS:-10}"
      continue ;;
    soak)
      echo "== soak: ${VR_SOAK_SECONDS:-60} s on the Release build"
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_TESTS=ON -DVR_BUILD_BENCH=ON >/dev/null
      cmake --build build/release -j "$jobs"
      scripts/soak.sh --seconds "${VR_SOAK_SECONDS:-60}" --build build/release
      continue ;;
    release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_SANITIZE=ON) ;;
    *) echo "unknown stage: $cfg (release, asan, fuzz or soak)" >&2; exit 2 ;;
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

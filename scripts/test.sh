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

# Each step's wall time, printed as it ends and again at the end.
times=()
step_start=0
step() { step_start=$(date +%s); echo "== $1"; step_name=$1; }
step_done() {
  local t=$(($(date +%s) - step_start))
  times+=("$(printf '%-40s %4d:%02d' "$step_name" $((t / 60)) $((t % 60)))")
  echo "== $step_name: $((t / 60)) min $((t % 60)) s"
}

for cfg in "${configs[@]}"; do
  case $cfg in
    fuzz)
      # Only the fuzz targets are built; they run $jobs at a time.
      step "fuzz: build the targets (clang)"
      scripts/fuzz.sh --build-only
      step_done
      step "fuzz: every target for ${VR_FUZZ_SECONDS:-10} s, $jobs at a time"
      scripts/fuzz.sh -t "${VR_FUZZ_SECONDS:-10}" -j "$jobs" --no-build
      step_done
      continue ;;
    soak)
      # On the Release build; the release stage has built it already.
      step "soak: build what it runs (Release)"
      cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_TESTS=ON -DVR_BUILD_BENCH=ON >/dev/null
      cmake --build build/release -j "$jobs"
      step_done
      step "soak: ${VR_SOAK_SECONDS:-60} s"
      scripts/soak.sh --seconds "${VR_SOAK_SECONDS:-60}" --build build/release
      step_done
      continue ;;
    # The benchmarks are built (and so compiled) in the release stage only:
    # no test runs them, and the sanitizers would make their figures
    # meaningless.
    release) flags=(-DCMAKE_BUILD_TYPE=Release -DVR_BUILD_BENCH=ON) ;;
    asan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVR_SANITIZE=ON -DVR_BUILD_BENCH=OFF) ;;
    *) echo "unknown stage: $cfg (release, asan, fuzz or soak)" >&2; exit 2 ;;
  esac
  step "$cfg: configure and build"
  cmake -S . -B "build/$cfg" -G Ninja "${flags[@]}" -DVR_BUILD_TESTS=ON >/dev/null
  cmake --build "build/$cfg" -j "$jobs"
  step_done
  step "$cfg: test"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$cfg" -j "$jobs" --output-on-failure --no-tests=error
  step_done
done
echo "== wall time of each step"
printf '%s\n' "${times[@]}"
echo "== all tests passed (${configs[*]})"

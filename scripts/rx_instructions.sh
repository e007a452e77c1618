#!/usr/bin/env bash
# Instructions per frame of the card model's receive path (RxPipeline::receive,
# everything it calls included) on CardRx/OneCore's machine, counted by
# callgrind over a fixed number of bursts: a figure the machine's load does
# not move.  Usage: scripts/rx_instructions.sh [bursts] (default 20000).
set -euo pipefail
cd "$(dirname "$0")/.."

bursts=${1:-20000}
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j2 --target card_rx_count >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out/cg.out" \
  --toggle-collect='vr::sim::card::RxPipeline::receive*' \
  build/release/bench/card_rx_count "$bursts" 2>"$out/log" | tee "$out/counts"
frames=$(awk '{print $2}' "$out/counts")
ir=$(awk '/^summary:/ {print $2}' "$out/cg.out")
if [ -z "$ir" ] || [ -z "$frames" ] || [ "$frames" -eq 0 ]; then
  echo "rx_instructions: no count (callgrind log: $(tail -3 "$out/log"))" >&2
  exit 1
fi
awk -v ir="$ir" -v f="$frames" 'BEGIN { printf "instructions %d frames %d per frame %.1f\n", ir, f, ir / f }'

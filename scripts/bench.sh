#!/usr/bin/env bash
# Runs the benchmarks: each figure is printed beside its peer, measured in
# the same run.  Installs and builds what is missing first.
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."

scripts/install-deps.sh bench
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j "$(nproc)" --target ring_bench card_rx_bench rule_bench regex_compile_bench regex_scan_bench tcp_render_bench e2e_bench idle_bench \
  ruled_load_bench

for b in ring_bench card_rx_bench rule_bench regex_compile_bench regex_scan_bench tcp_render_bench; do
  echo "== $b"
  "build/release/bench/$b" --benchmark_color=false "$@"
done
# rule_bench's load beside the same load handed to virelan-ruled on a
# virtual machine: needs root.
echo "== ruled_load_bench"
build/release/bench/ruled_load_bench
# Through a virtual machine against a veth pair, libpcap and tcpreplay:
# needs root.
echo "== e2e_bench"
build/release/bench/e2e_bench
# What a quiet virtual machine costs (CPU time over a fixed window).
echo "== idle_bench"
build/release/bench/idle_bench

#!/usr/bin/env bash
# The main job on a virtual card: installs what is missing, builds, starts a
# virtual machine with card tov0, plays traffic into port 0, reads it with
# the example reader (and captures part of it), shows what arrived and what
# the card counted, then loads port lists into the card's port filter and
# shows what it dropped, and stops everything.
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
echo "== build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target virelan-sim vr_reader vr_rx vr_port streamtop tovstat rxdump

bin=build/release
run_dir=$(mktemp -d /tmp/virelan-demo.XXXXXX)
export VIRELAN_RUN_DIR=$run_dir
sim() { "$bin/sim/virelan-sim" "$@" --name demo; }
cleanup() {
  sim stop >/dev/null 2>&1 || true
  rm -rf "$run_dir"
}
trap cleanup EXIT

echo "== start a machine with one card (two receive streams of 16 MiB)"
"$bin/sim/virelan-sim" start --name demo --ram 1G --up \
  rx_stream_num=2 rx_stream_buf_size=16 tx_stream_buf_size=8
ip -brief link show tov0 2>/dev/null || echo "(no TAP interface here; the machine runs without one)"

echo "== a reader on both streams (privileged), and a capture of stream 0 (slave)"
"$bin/examples/vr_reader" -i tov0 -t 12 >"$run_dir/reader.out" &
reader=$!
"$bin/sbin/rxdump" -i tov0 -j 0 -c 1000 -w "$run_dir/stream0.pcap" 2>"$run_dir/rxdump.out" &
dump=$!
sleep 3   # the reader takes part in each stream's election for a second

echo "== play traffic into port 0: 64 TCP and UDP flows, 50000 frames a second for 6 seconds"
sim port 0:gen,flows=64,rate=50000,count=300000
sleep 1
echo "== the streams while traffic flows (two samples, two seconds apart)"
"$bin/sbin/streamtop" -i tov0
"$bin/tools/vr_rx" stat tov0
wait "$reader"
cat "$run_dir/reader.out"
wait "$dump" || true
cat "$run_dir/rxdump.out"

echo "== what the card counted"
sim status
"$bin/sbin/tovstat" -i tov0 -4

echo "== the first frames of the capture, as tcpdump reads them"
tcpdump -n -r "$run_dir/stream0.pcap" -c 5 2>/dev/null || true

echo "== the port filter: the card drops TCP port 443 and UDP port 53, both ways"
# Each vr_port command takes a slot of the port region for its work, and one
# that finds no other program attached starts from empty bitmaps.  So a
# 'vr_port stat' runs in the background all along: it holds a slot, and the
# lists loaded below stay in force (a serving daemon will hold it later).
"$bin/tools/vr_port" enable tov0
"$bin/tools/vr_port" stat tov0 60 >"$run_dir/portstat.out" &
holder=$!
sleep 2   # its slot is taken, and counted by the watchdog
printf '# https\n443\n' >"$run_dir/tcp-ports.txt"
printf '# dns\n53\n' >"$run_dir/udp-ports.txt"
for dir in 0 1; do
  "$bin/tools/vr_port" load tov0 6 $dir "$run_dir/tcp-ports.txt"
  "$bin/tools/vr_port" load tov0 17 $dir "$run_dir/udp-ports.txt"
done
echo "-- vr_port dump tov0 0"
"$bin/tools/vr_port" dump tov0 0
"$bin/examples/vr_reader" -i tov0 -t 8 >"$run_dir/reader2.out" &
reader=$!
sleep 3
echo "== play 100000 frames of the same 64 flows (about a third go to port 443 or 53)"
sim port 0:gen,flows=64,rate=50000,count=100000
wait "$reader"
echo "-- what the reader got of the 100000"
cat "$run_dir/reader2.out"
echo "-- vr_port stat tov0: the hits of each bitmap"
"$bin/tools/vr_port" stat tov0
echo "-- the card's counters: port_dropped counts the frames the filter dropped"
"$bin/sbin/tovstat" -i tov0
kill -INT "$holder"
wait "$holder" || true
"$bin/tools/vr_port" disable tov0

echo "== stop"
sim stop
trap - EXIT
rm -rf "$run_dir"

#!/usr/bin/env bash
# The main job on a virtual card: installs what is missing, builds, starts a
# virtual machine with card tov0, plays traffic into port 0, reads it with
# the example reader (and captures part of it), shows what arrived and what
# the card counted, then starts the serving daemon, loads port lists and
# rules into the card through it, shows what the filters dropped and
# counted, and stops everything.
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."

scripts/install-deps.sh demo
echo "== build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target virelan-sim vr_reader vr_rx vr_port streamtop tovstat rxdump \
  virelan-ruled vr_rule rulestat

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

echo "== the serving daemon: it holds the rule handler and a slot of the port region, so"
echo "   the rules and port lists loaded below stay in force between commands"
printf '# both addresses, any protocol\n0001100\n' >"$run_dir/masks"
cat >"$run_dir/ruled.conf" <<CONF
device = tov0
mask_count = 1
mask_file = $run_dir/masks
rule_enable = 1
port_enable = 1
rule_log = $run_dir/log/filtercard.log
CONF
"$bin/sbin/virelan-ruled" -c "$run_dir/ruled.conf" >"$run_dir/ruled.out" &
ruled=$!
for _ in $(seq 50); do grep -q "serving tov0" "$run_dir/ruled.out" && break; sleep 0.2; done
cat "$run_dir/ruled.out"

echo "== the port filter: the card drops TCP port 443 and UDP port 53, both ways"
printf '# https\n443\n' >"$run_dir/tcp-ports.txt"
printf '# dns\n53\n' >"$run_dir/udp-ports.txt"
for dir in 0 1; do
  "$bin/tools/vr_port" load tov0 6 $dir "$run_dir/tcp-ports.txt"
  "$bin/tools/vr_port" load tov0 17 $dir "$run_dir/udp-ports.txt"
done
echo "-- vr_port dump tov0 0"
"$bin/tools/vr_port" dump tov0 0

echo "== the rule filter: three rules on the generator's first flows (10.1.0.n <-> 10.2.0.n)"
cat >"$run_dir/rules" <<RULES
# type;rid;filt;send;log;proto;sip;dip;sport;dport;
1;101;1;0;0;0;10.1.0.1;10.2.0.1;0;0;   # flow 1: dropped
2;102;0;0;0;0;10.1.0.2;10.2.0.2;0;0;   # flow 2: counted, passed
2;103;1;0;0;0;10.1.0.4;10.2.0.4;0;0;   # flow 4: dropped
RULES
echo "-- vr_rule load tov0 1 masks rules (handed to the daemon)"
"$bin/tools/vr_rule" load tov0 1 "$run_dir/masks" "$run_dir/rules"
echo "-- vr_rule dump tov0 0"
"$bin/tools/vr_rule" dump tov0 0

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
echo "-- rulestat -i tov0: the rules of each type and their hits"
"$bin/sbin/rulestat" -i tov0 || true   # it ends with 1 after its table
echo "-- vr_rule dump tov0 0: a rule whose TCP connection the card saw end is gone (the card"
echo "   asked for it to be invalidated, and the daemon served the request)"
"$bin/tools/vr_rule" dump tov0 0
echo "-- the card's counters: port_dropped counts the frames the port and rule filters dropped"
"$bin/sbin/tovstat" -i tov0
echo "-- virelan-ruled -i tov0 -s"
"$bin/sbin/virelan-ruled" -i tov0 -s
kill -TERM "$ruled"
wait "$ruled" || true
tail -1 "$run_dir/ruled.out"
"$bin/tools/vr_port" disable tov0
"$bin/tools/vr_rule" disable tov0

echo "== stop"
sim stop
trap - EXIT
rm -rf "$run_dir"

#!/usr/bin/env bash
# The soak: a virtual card at full rate through a 1 MiB receive ring, a
# privileged reader checking every frame (sequence numbers in the payload),
# slave readers attaching, stalling and detaching at random, and a sender
# replaying through a transmit stream on another port.  At the end: frames
# checked, ring wraps, drops by site, and the machine's and the readers'
# memory and open files at the start and at the end.  What each slave
# missed is found from the privileged reader's log of every record (the
# frames between a slave's first and last of an attachment that it did not
# take) and compared with its slot's drops.
#   scripts/soak.sh [MINUTES]            (default 10; at least 10000 wraps)
#   scripts/soak.sh --seconds S [--min-wraps N] [--build DIR]
# Runs in an IPC namespace of its own, with a private run directory and
# machine name, and no TAP interfaces.  Exits non-zero when the privileged
# reader lost, doubled or saw a corrupt frame, a slave took a corrupt frame
# for intact, what a slave missed differs from what its slot counted, the
# wraps fall short, or memory or open files grew.
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."

seconds=600
min_wraps=
build=build/release
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --min-wraps) min_wraps=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    [0-9]*) seconds=$(($1 * 60)); shift ;;
    *) echo "usage: scripts/soak.sh [MINUTES] | --seconds S [--min-wraps N] [--build DIR]" >&2; exit 2 ;;
  esac
done
# The full soak goes through at least 10000 wraps; a short one reports
# what it reached.
[ -n "$min_wraps" ] || { [ "$seconds" -ge 600 ] && min_wraps=10000 || min_wraps=0; }

if [ -z "${VR_SOAK_IN_NS:-}" ]; then
  VR_SOAK_IN_NS=1 exec unshare --ipc "$0" --seconds "$seconds" --min-wraps "$min_wraps" --build "$build"
fi

sim=$build/sim/virelan-sim
reader=$build/tests/soak_reader
txreplay=$build/sbin/txreplay
for b in "$sim" "$reader" "$txreplay"; do
  [ -x "$b" ] || { echo "soak: $b is missing (build $build first)" >&2; exit 2; }
done

run=$(mktemp -d /tmp/vr-soak.XXXXXX)
name=vr-soak-$$
export VIRELAN_RUN_DIR=$run
frames=32768
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  "$sim" stop --name "$name" --run-dir "$run" >/dev/null 2>&1 || true
  rm -rf "$run"
}
trap cleanup EXIT

machine_mem() {  # "rss_kb fds" of the machine
  local pid=$1
  echo "$(awk '/^VmRSS:/ {print $2}' /proc/"$pid"/status) $(ls /proc/"$pid"/fd | wc -l)"
}

"$reader" pcap "$run/soak.pcap" "$frames"
"$sim" start --name "$name" --run-dir "$run" --no-tap --up --quiet --ram 1G \
  rx_stream_num=1 rx_stream_buf_size=1 tx_stream_num=1 tx_stream_buf_size=1
mpid=$(cat "$run/$name.pid")

# The privileged reader first, elected before anything arrives.
"$reader" priv tov0 0 "$frames" "$run/priv.log" >"$run/priv.out" 2>"$run/priv.err" &
pids+=($!); priv=$!
for _ in $(seq 100); do grep -qs ready "$run/priv.out" && break; sleep 0.1; done
grep -q ready "$run/priv.out" || { echo "soak: the privileged reader did not start"; cat "$run/priv.err"; exit 1; }
slaves=()
for s in 1 2; do
  "$reader" slave tov0 0 "$frames" "$((RANDOM + s))" "$run/slave$s.windows" >"$run/slave$s.out" 2>"$run/slave$s.err" &
  pids+=($!); slaves+=($!)
done
"$txreplay" -i tov0 -r "$run/soak.pcap" -j 0 -p 1 -l 0 -t -q >"$run/tx.out" 2>&1 &
pids+=($!); sender=$!
"$sim" port --name "$name" --run-dir "$run" "0:replay:$run/soak.pcap,loops=0" >/dev/null

start=$(date +%s)
sleep 5
read -r m_rss0 m_fds0 <<<"$(machine_mem "$mpid")"
sleep $((seconds > 5 ? seconds - 5 : 0))
read -r m_rss1 m_fds1 <<<"$(machine_mem "$mpid")"

# The source stops first, so that the privileged reader can read all the
# card still holds; then the others.
"$sim" port --name "$name" --run-dir "$run" --detach 0 >/dev/null
kill -TERM "$sender" "${slaves[@]}" "$priv" 2>/dev/null || true
status=0
wait "$priv" || status=1
for s in "${slaves[@]}"; do wait "$s" || status=1; done
wait "$sender" 2>/dev/null || true
elapsed=$(($(date +%s) - start))
"$sim" status --name "$name" --run-dir "$run" >"$run/status.out" 2>&1 || true

echo "soak: ${elapsed} s, ring 1 MiB, $frames distinct frames"
cat "$run/priv.out" | grep -v '^ready$' | sed 's/^/soak: /'
cat "$run/slave"*.out | sed 's/^/soak: /'
grep -iE 'drop|packets|frames' "$run/status.out" | sed 's/^/soak: machine: /' | head -20 || true
echo "soak: machine rss_kb=$m_rss0..$m_rss1 fds=$m_fds0..$m_fds1"
# What each slave missed, against what its slot counted.
for s in 1 2; do
  "$reader" check "$run/priv.log" "$run/slave$s.windows" >"$run/check$s.out" 2>"$run/check$s.err" || status=1
  sed "s/^/soak: slave$s: /" "$run/check$s.out"
done
# Drops by site: the card (its ring full, the port), each slave's slot.
word() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" "$2"; }
sites="card, ring full: $(word ring_full "$run/priv.out"); card, port: $(word port "$run/priv.out")"
for s in 1 2; do
  sites+="; slave$s's slot: $(word slot_counted "$run/check$s.out") (it missed $(word missed "$run/check$s.out"))"
done
echo "soak: drops by site: $sites"

wraps=$(sed -n 's/.* wraps=\([0-9]*\).*/\1/p' "$run/priv.out")
if [ "${wraps:-0}" -lt "$min_wraps" ]; then
  echo "soak: FAILED: ${wraps:-0} wraps, fewer than $min_wraps"; status=1
fi
if [ "$m_fds1" -gt "$m_fds0" ]; then
  echo "soak: FAILED: the machine's open files grew"; status=1
fi
# Memory: a few MiB of allocator noise, no more.
if [ "$m_rss1" -gt $((m_rss0 + 8192)) ]; then
  echo "soak: FAILED: the machine's memory grew by $((m_rss1 - m_rss0)) KiB"; status=1
fi
for f in "$run/priv.out" "$run/slave"*.out; do
  read -r r0 r1 < <(sed -n 's/.* rss_kb=\([0-9-]*\)\.\.\([0-9-]*\).*/\1 \2/p' "$f")
  read -r f0 f1 < <(sed -n 's/.* fds=\([0-9-]*\)\.\.\([0-9-]*\).*/\1 \2/p' "$f")
  if [ -n "${r0:-}" ] && [ "$r1" -gt $((r0 + 2048)) ]; then
    echo "soak: FAILED: $(basename "$f" .out) memory grew by $((r1 - r0)) KiB"; status=1
  fi
  if [ -n "${f0:-}" ] && [ "$f1" -gt "$f0" ]; then
    echo "soak: FAILED: $(basename "$f" .out) open files grew"; status=1
  fi
done
[ $status -eq 0 ] && echo "soak: passed" || { echo "soak: FAILED"; cat "$run"/*.err 2>/dev/null | head -20; }
exit $status

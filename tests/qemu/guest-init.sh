#!/bin/busybox sh
# The guest side of the QEMU bench: /init of the initramfs that
# run-bench.sh builds.  It makes a bochs-display device answer like a card,
# loads the module, runs the tools' control-plane paths, removes the module
# with a reader attached, loads it again without the rule engine, and
# powers the machine off.  Its transcript goes to the second serial port
# (the kernel's console has the first): "@@" lines open sections, "note:"
# lines carry measurements and details the host does not compare, "FAIL:"
# ends the run.
/bin/busybox mkdir -p /bin /proc /sys /dev /tmp
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec >/dev/ttyS1 2>&1

mods=/lib/modules
# Small buffers and two streams of each kind keep the guest small.
params="rx_stream_num=2 tx_stream_num=2 tcp_stream_num=2 rx_stream_buf_size=1 tx_stream_buf_size=1"
# Capability word: port (bit 2), rule (3), TCP (6) and regex (7) engines;
# frequency selections 1, 2, 3, 4 for ports 0..3 in bits 32..47.
cap_all=0x00004321000000CC
cap_no_rule=0x00004321000000C4
identity=0x564952454C414E31   # "VIRELAN1", most significant byte first
iic_done_valid=0x18000000     # I2C result: is_done (bit 28), is_valid (bit 27)
flash_done_word=0x12301       # flash response: done (bit 16), word 0x2301
mac_ctrl=0xF0                 # the card's own bits 4-7 set, ports 0-3 off

finish() {
	echo
	echo "@@ end"
	sync
	poweroff -f
	sleep 60
}
fail() {
	echo "FAIL: $*"
	finish
}
section() {
	echo
	echo "@@ $*"
}
# The kernel log since the last call, with its level prefixes, cleared.
klog() {
	section "kernel log: $1"
	dmesg -r -c
}
# Waits up to $3 seconds for a line matching $2 in file $1.
wait_line() {
	n=0
	while ! grep -qs "$2" "$1"; do
		n=$((n + 1))
		[ $n -gt $(($3 * 10)) ] && return 1
		sleep 0.1
	done
	return 0
}
# Free memory in kB: the buddy allocator's free pages and the pages the
# per-CPU lists hold (freed, not yet given back to the allocator).
mem_free_kb() {
	awk '/^ *nr_free_pages / || /^ *count: / { n += $2 } END { print n * 4 }' /proc/zoneinfo
}
# Compares free memory with $1, its value before the load, allowing $2 kB
# for what the kernel keeps of a load and removal.
check_memory() {
	after=$(mem_free_kb)
	echo "note: free memory before $1 kB, after $after kB"
	if [ $(($1 - after)) -le "$2" ]; then
		echo "memory: every region returned"
	else
		echo "memory: $(($1 - after)) kB not returned"
	fi
}
# Starts a reader on stream $1, output in $2; its pid in $reader.  Only
# its "reading" line is compared: what it prints before depends on whether
# the watchdog counted it within the second its election waits.
start_reader() {
	vr_reader -i tov0 -s "$1" >"$2" 2>&1 &
	reader=$!
	wait_line "$2" "^reading 1 stream" 20 || { cat "$2"; fail "the reader did not attach to stream $1"; }
	sed 's/^/note: reader: /' "$2"
	grep "^reading 1 stream" "$2"
}
# Slot 0 of stream $1 once the watchdog has counted its owner (at most 5 s),
# the owner shown as <reader> when it is $2.
slot_line() {
	n=0
	while line=$(qbench slot tov0 "$1" 0) && [ "${line#*app_num 1 }" = "$line" ] && [ $n -lt 50 ]; do
		n=$((n + 1))
		sleep 0.1
	done
	echo "$line" | sed "s/^pid $2 /pid <reader> /"
}
load_module() {
	dmesg -c >/dev/null
	insmod $mods/virelan.ko $params || fail "insmod virelan.ko"
	echo "1234 1111" >/sys/bus/pci/drivers/virelan/new_id || fail "binding the device"
	[ -d /sys/class/net/tov0 ] || { dmesg; fail "no tov0 after the probe"; }
}

section "card"
bdf=
for d in /sys/bus/pci/devices/*; do
	if [ "$(cat "$d/vendor")" = 0x1234 ] && [ "$(cat "$d/device")" = 0x1111 ]; then
		bdf=${d##*/}
	fi
done
[ -n "$bdf" ] || fail "no bochs-display (1234:1111) on the bus"
card=/sys/bus/pci/devices/$bdf
read -r bar_start bar_end bar_flags <"$card/resource"
echo "device 1234:1111, BAR0 $((bar_end - bar_start + 1)) bytes"
echo "note: device $bdf, BAR0 at $bar_start, flags $bar_flags"

section "memory device"
insmod $mods/melwickmem.ko || fail "insmod melwickmem.ko"
stat -c '%n %A uid %u' /dev/melwickmem
qbench open-as 1000 /dev/melwickmem
chmod 0666 /dev/melwickmem
qbench open-as 1000 /dev/melwickmem
chmod 0600 /dev/melwickmem

section "card answers"
poke() {
	qbench poke "$card/resource0" "$1" "$2" "$3" || fail "writing BAR0 at $1"
}
preload() {
	poke 0x0 $mac_ctrl 32
	poke 0x100010 "$1" 64
	poke 0x100018 $identity 64
	poke 0x7000 0 64
	poke 0x7010 $iic_done_valid 64
	poke 0x100210 $flash_done_word 32
	echo "BAR0: capability $1, identity $identity, I2C lock free and result done+valid, flash done with word 0x2301"
}
preload $cap_all

# Free memory is compared before the load and after the removal.  The first
# round leaves up to a few hundred kB with the kernel (caches grown for the
# first interface and its addresses), so it catches any region of 512 kB or
# more not given back; the second round, with the caches warm, any of 64 kB
# or more: every region but the driver information page (16 kB), for which
# the host's pairing of allocation and free lines stands.
mem_before=$(mem_free_kb)
section "load"
load_module
klog "load and probe"

section "interface"
echo "tov0 address $(cat /sys/class/net/tov0/address)"
echo "tov0 driver $(basename "$(readlink /sys/class/net/tov0/device/driver)")"

section "control requests"
for c in 0 1 2 5 6 8 9; do qbench ctl tov0 $c; done
for c in 3 4 7; do
	for sid in 0 1 2; do qbench ctl tov0 $c $sid; done
done
qbench ctl tov0 3 64

section "device_open"
qbench info tov0 || fail "device_open"

section "region pages"
for c in 1 2 5 6 8; do qbench pages tov0 $c; done
for c in 3 4 7; do
	for sid in 0 1; do qbench pages tov0 $c $sid; done
done

section "vr_rx stat"
vr_rx stat tov0
section "vr_tx stat"
vr_tx stat tov0
section "tovstat"
tovstat -i tov0

section "interface up and down"
ip link set tov0 up
qbench info tov0 | grep '^registers'
ip link set tov0 down
qbench info tov0 | grep '^registers'

section "reader killed"
start_reader 0 /tmp/reader0.out
slot_line 0 $reader
vr_rx stat tov0
kill -9 $reader
wait $reader 2>/dev/null
echo "reader exit status $?"
qbench wait-freed tov0 0 0 4000 || fail "the watchdog did not free the slot"
vr_rx stat tov0

section "removal with a reader attached"
start_reader 1 /tmp/reader1.out
slot_line 1 $reader
dmesg -c >/dev/null
rmmod virelan || fail "rmmod virelan"
wait $reader 2>/dev/null
echo "reader exit status $?"
[ -e /sys/class/net/tov0 ] && echo "tov0 still registered" || echo "tov0 gone"
klog "removal"
check_memory $mem_before 512

section "second load without the rule engine"
preload $cap_no_rule
mem_before=$(mem_free_kb)
load_module
klog "second load and probe"
for c in 5 6 8; do qbench ctl tov0 $c; done
qbench info tov0 || fail "device_open"
dmesg -c >/dev/null
rmmod virelan || fail "rmmod virelan"
klog "second removal"
check_memory $mem_before 64

finish

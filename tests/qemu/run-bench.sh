#!/usr/bin/env bash
# The QEMU bench: the module's control plane on a real Linux kernel.
#
#   tests/qemu/run-bench.sh BIN_DIR OUT_DIR
#
# BIN_DIR holds the statically linked programs the guest runs (vr_rx, vr_tx,
# tovstat, vr_reader, qbench: build/<config>/tests/qemu/bin).  The script
# builds virelan.ko and melwickmem.ko against the headers of the installed
# Debian kernel image (the same version), packs them with busybox and the
# programs into an initramfs, boots that kernel under QEMU with a
# bochs-display device standing in for the card, and compares what the
# guest reports with tests/qemu/expected.log.  OUT_DIR receives the guest's
# serial logs (console.log: the kernel's console; bench.log: the guest's
# transcript) and the normalised transcript (bench.norm).
#
# Exit 0 when everything matches, 1 on any difference, missing line, kernel
# warning, oops or region not freed, 77 (skipped, with the reason) when
# QEMU, the kernel image, its headers, busybox-static or cpio are missing.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BIN_DIR OUT_DIR" >&2; exit 2; }
bin=$(cd "$1" && pwd)
out=$2

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

# ---- what the bench needs ------------------------------------------------
qemu=$(command -v qemu-system-x86_64) ||
  skip "qemu-system-x86_64 is not installed (package qemu-system-x86)"
# The kernel whose headers linux-headers-amd64 installs (not uname -r: CI
# runs in a chroot on another kernel), unpacked from its package into the
# project's cache by scripts/test.sh, or /boot's when it is installed.
vmlinuz=$("$here/kernel-image.sh" "$src/build/cache/kernel") ||
  skip "no Debian kernel image for linux-headers-amd64 (scripts/test.sh fetches it into build/cache/kernel)"
kver=${vmlinuz##*/vmlinuz-}
kdir=/usr/src/linux-headers-$kver
[ -f "$kdir/Makefile" ] ||
  skip "no headers for the kernel image $kver (package linux-headers-$kver)"
busybox=$(command -v busybox) || skip "busybox is not installed (package busybox-static)"
if readelf -d "$busybox" 2>/dev/null | grep -q NEEDED; then
  skip "$busybox is linked dynamically (package busybox-static)"
fi
command -v cpio >/dev/null || skip "cpio is not installed (package cpio)"
programs=(vr_rx vr_tx tovstat vr_reader qbench)
for p in "${programs[@]}"; do
  [ -x "$bin/$p" ] || fail "$bin/$p is missing (build the project first)"
done

rm -rf "$out"
mkdir -p "$out"
out=$(cd "$out" && pwd)
echo "kernel $kver, QEMU $("$qemu" --version | head -n 1)"

# ---- the two modules -----------------------------------------------------
KDIR=$kdir "$src/driver/build-kmod.sh" "$out/kmod" >"$out/kmod.log" 2>&1 || {
  cat "$out/kmod.log"; fail "building virelan.ko"; }
mkdir -p "$out/physmem"
cp "$here/physmem/melwickmem.c" "$here/physmem/Kbuild" "$out/physmem/"
make -C "$kdir" M="$out/physmem" modules >"$out/physmem.log" 2>&1 || {
  cat "$out/physmem.log"; fail "building melwickmem.ko"; }
if grep -qi warning "$out/physmem.log"; then
  cat "$out/physmem.log"; fail "the melwickmem.ko build printed warnings"
fi

# ---- the initramfs ---------------------------------------------------------
root=$out/root
mkdir -p "$root/bin" "$root/lib/modules"
cp "$busybox" "$root/bin/busybox"
for p in "${programs[@]}"; do cp "$bin/$p" "$root/bin/"; done
cp "$out/kmod/driver/virelan.ko" "$out/physmem/melwickmem.ko" "$root/lib/modules/"
cp "$here/guest-init.sh" "$root/init"
chmod 0755 "$root/init"
(cd "$root" && find . | cpio -o -H newc -R 0:0 --quiet | gzip -1 >"$out/initramfs.gz")

# ---- the guest -------------------------------------------------------------
# Software emulation (no KVM here), one CPU, 512 MiB.  The bochs display
# behind a PCI Express root port has a 128 MiB BAR0 of plain memory and a
# PCI Express capability (link 2.5 GT/s x1).  Serial 0: the kernel's
# console; serial 1: the guest's transcript.
start=$(date +%s)
status=0
timeout 600 "$qemu" -machine q35 -accel tcg -m 512M -smp 1 -nodefaults -no-reboot \
  -display none -vga none \
  -device pcie-root-port,id=rp1 -device bochs-display,bus=rp1,vgamem=128M \
  -kernel "$vmlinuz" -initrd "$out/initramfs.gz" \
  -append "console=ttyS0 loglevel=7 panic=-1 nokaslr" \
  -serial "file:$out/console.log" -serial "file:$out/bench.log" \
  </dev/null >"$out/qemu.log" 2>&1 || status=$?
echo "guest ran $(( $(date +%s) - start )) s (QEMU exit status $status)"
if [ "$status" -ne 0 ] || ! grep -q '^@@ end' "$out/bench.log"; then
  tail -n 40 "$out/console.log" "$out/bench.log" "$out/qemu.log" || true
  fail "the guest did not finish its run (QEMU exit status $status)"
fi

# ---- the checks ------------------------------------------------------------
errors=0
problem() { echo "FAIL: $*"; errors=$((errors + 1)); }

# Any kernel warning, bug or oops, anywhere in the run.
if grep -nE 'WARNING:|BUG:|sleeping function called from invalid context|Oops|general protection fault|Call Trace:|Kernel panic' \
     "$out/console.log"; then
  problem "the kernel reported the lines above"
fi

# The guest's transcript, exactly, once kernel timestamps, region addresses
# and notes are taken out, and the emulated clock's own lines (a guest kept
# off the host's cores now and then says its clocksource read slowly; on a
# fast host the module loads before the guest's late TSC calibration).
sed -E -e 's/\r$//' \
  -e 's/^(<[0-9]+>)\[ *[0-9]+\.[0-9]+\] /\1/' \
  -e 's/(Allocate mem from ?= ?)[0-9a-f]+/\1<addr>/' \
  -e 's/(Free mem from=)[0-9a-f]+/\1<addr>/' \
  -e '/^note: /d' \
  -e '/^<[0-9]+>clocksource: /d' \
  -e '/^<[0-9]+>tsc: /d' \
  "$out/bench.log" >"$out/bench.norm"
if ! diff -u "$here/expected.log" "$out/bench.norm" >"$out/bench.diff"; then
  cat "$out/bench.diff"
  problem "the guest's transcript differs from tests/qemu/expected.log (- expected, + seen)"
fi

# Every region allocated is freed, at the same address with the same size
# and order, over the two load-and-removal rounds.
regions() {
  sed -E -n "s/.*$1 mem from ?= ?([0-9a-f]+), page_num ?= ?([0-9]+), order = ([0-9]+).*/\1 \2 \3/p" "$out/bench.log" |
    sort
}
if [ "$(regions Allocate)" != "$(regions Free)" ]; then
  diff <(regions Allocate) <(regions Free) || true
  problem "regions allocated (<) and freed (>) differ"
elif [ "$(regions Allocate | wc -l)" -eq 0 ]; then
  problem "no region allocation in the kernel log"
fi

if [ "$errors" -ne 0 ]; then
  echo "logs: $out/console.log, $out/bench.log"
  exit 1
fi
echo "qemu bench passed; logs: $out/console.log, $out/bench.log"

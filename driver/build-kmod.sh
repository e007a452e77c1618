#!/usr/bin/env bash
# Builds virelan.ko against Debian's current kernel headers (package
# linux-headers-amd64), or against KDIR when set.  The sources are copied to
# BUILD_DIR (default build/kmod) so that the tree stays clean.  The build
# must be free of warnings.  Exit 77 when no kernel headers are installed.
#   driver/build-kmod.sh [BUILD_DIR]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$src/build/kmod}
kdir=${KDIR:-}
if [ -z "$kdir" ]; then
  # The running kernel need not be Debian's (CI runs in a chroot): take the
  # headers the linux-headers-amd64 package depends on.
  ver=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null |
        sed -n 's/.*linux-headers-\([^ ,]*-amd64\).*/\1/p')
  [ -n "$ver" ] && kdir=/usr/src/linux-headers-$ver
  if [ -z "$kdir" ] || [ ! -d "$kdir" ]; then
    kdir=$(ls -d /usr/src/linux-headers-*-amd64 2>/dev/null | sort -V | tail -n 1 || true)
  fi
fi
if [ -z "$kdir" ] || [ ! -f "$kdir/Makefile" ]; then
  echo "SKIP: no kernel headers found (install linux-headers-amd64 or set KDIR)"
  exit 77
fi
rm -rf "$out"
mkdir -p "$out/driver" "$out/utils"
cp "$src"/driver/*.c "$src"/driver/*.h "$src"/driver/Kbuild "$out/driver/"
cp "$src"/utils/*.h "$src"/utils/updata_utils.c "$src"/utils/iic_utils.c "$out/utils/"
echo "building virelan.ko against $kdir"
make -C "$kdir" M="$out/driver" modules >"$out/build.log" 2>&1 || {
  cat "$out/build.log"; exit 1; }
cat "$out/build.log"
if grep -qi "warning" "$out/build.log"; then
  echo "FAIL: the kernel build printed warnings"
  exit 1
fi
test -f "$out/driver/virelan.ko"
echo "built $out/driver/virelan.ko"

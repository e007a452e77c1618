#!/usr/bin/env bash
# Installs the Debian packages a job needs; does nothing when they are all
# there.  Installing needs root.
#
#   scripts/install-deps.sh GROUP ...
#
#   build   compile the project and run its programs
#   demo    build, and what the main job (scripts/demo.sh) runs beside it
#   test    build, and everything the tests need (scripts/test.sh)
#   bench   build, and the benchmarks with their peers (scripts/bench.sh)
#   package build, and what makes and checks the Debian packages
#           (scripts/package.sh)
#
# No group installs a kernel or changes how the machine boots: the QEMU
# bench takes Debian's kernel image from its package, unpacked into a cache
# (tests/qemu/kernel-image.sh), never installed into /boot.
set -euo pipefail

build=(build-essential cmake ninja-build pkg-config libpcap-dev)
demo=(iproute2 tcpdump)
test=(
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping tcpdump tshark tcpreplay
  # the regex compiler's oracle (tests) and its peer (bench)
  libpcre2-dev libhyperscan-dev
  # the real virelan.ko build and the QEMU bench (tests/qemu): the headers,
  # QEMU and what the guest's initramfs is made of; the kernel image itself
  # is unpacked from its package into a cache, not installed
  linux-headers-amd64 qemu-system-x86 busybox-static cpio
  # the fuzz targets (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
  # the TCP engine's oracle: conversations crafted with scapy, real ones
  # made with curl
  python3-scapy curl
  # the man pages' checks, and the exporter's output read by a real parser
  mandoc python3-prometheus-client
)
# libnids: the software TCP stream tracker the stream tables are measured
# against; Hyperscan: the regex compiler's peer
bench=(libbenchmark-dev libgtest-dev libgmock-dev iproute2 tcpreplay libpcre2-dev libhyperscan-dev libnids-dev)
package=(dpkg-dev lintian)

[ $# -gt 0 ] || { echo "usage: $0 build|demo|test|bench|package ..." >&2; exit 2; }
packages=("${build[@]}")
for g in "$@"; do
  case $g in
    build) ;;
    demo) packages+=("${demo[@]}") ;;
    test) packages+=("${test[@]}") ;;
    bench) packages+=("${bench[@]}") ;;
    package) packages+=("${package[@]}") ;;
    *) echo "install-deps: unknown group $g (build, demo, test, bench or package)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  [[ " ${missing[*]} " == *" $p "* ]] && continue
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark's package asks whether non-root users may capture: they may not.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

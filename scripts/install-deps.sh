#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmarks need.
# Runs as root; does nothing when everything is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 iputils-ping
  libpcap-dev tcpdump tshark tcpreplay
  # the regex compiler's oracle (tests) and its peer (bench)
  libpcre2-dev libhyperscan-dev
  linux-headers-amd64
  # the fuzz targets (scripts/fuzz.sh): clang and its libFuzzer runtime
  clang libclang-rt-14-dev
  # the QEMU bench (tests/qemu): the kernel image the headers belong to,
  # QEMU, and what the guest's initramfs is made of
  linux-image-amd64 qemu-system-x86 busybox-static cpio
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The bench builds the module against the headers and boots the image: the
# two must be of one kernel version.  Installing both meta-packages together
# brings them to the same version.
version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
if [ "$(version linux-image-amd64)" != "$(version linux-headers-amd64)" ]; then
  for p in linux-image-amd64 linux-headers-amd64; do
    [[ " ${missing[*]} " == *" $p "* ]] || missing+=("$p")
  done
fi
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

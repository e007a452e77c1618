#!/usr/bin/env bash
# The Debian kernel image the QEMU bench boots: the one whose headers
# linux-headers-amd64 installs, so that virelan.ko built against them loads.
#
#   tests/qemu/kernel-image.sh [--fetch] CACHE_DIR
#
# Prints the path of vmlinuz-<version>: /boot's when that kernel happens to
# be installed, otherwise the copy unpacked from its package in CACHE_DIR.
# With --fetch, downloads the package (apt-get download, no install: the
# machine's boot set-up is never touched) when neither exists.  Prints
# nothing and exits 1 when there is no image.
set -euo pipefail
fetch=0
if [ "${1:-}" = "--fetch" ]; then
  fetch=1
  shift
fi
[ $# -eq 1 ] || { echo "usage: $0 [--fetch] CACHE_DIR" >&2; exit 2; }
cache=$1

kver=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null |
       sed -n 's/.*linux-headers-\([^ ,]*-amd64\).*/\1/p') || true
[ -n "$kver" ] || exit 1
if [ -r "/boot/vmlinuz-$kver" ]; then
  echo "/boot/vmlinuz-$kver"
  exit 0
fi
image=$cache/vmlinuz-$kver
if [ ! -r "$image" ] && [ $fetch = 1 ]; then
  mkdir -p "$cache"
  tmp=$(mktemp -d "$cache/fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download -qq "linux-image-$kver" >/dev/null 2>&1) || {
    # the package lists may be older than the headers' version
    [ "$(id -u)" = 0 ] && apt-get update -qq >/dev/null 2>&1 &&
      (cd "$tmp" && apt-get download -qq "linux-image-$kver" >/dev/null 2>&1)
  } || { echo "kernel-image: cannot download linux-image-$kver" >&2; exit 1; }
  dpkg-deb --fsys-tarfile "$tmp"/linux-image-"$kver"_*.deb |
    tar -x -C "$tmp" "./boot/vmlinuz-$kver"
  mv "$tmp/boot/vmlinuz-$kver" "$image"
fi
[ -r "$image" ] || exit 1
echo "$image"

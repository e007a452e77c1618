#!/usr/bin/env bash
# Builds the Debian packages and checks them (docs/install.md):
#   build/package/virelan_<version>_amd64.deb       programs, shared libraries, man pages, unit
#   build/package/virelan-dev_<version>_amd64.deb   headers, static libraries, pkg-config files
#   build/package/virelan-dkms_<version>_all.deb    the module's source for DKMS
# Prints each package's control information (dpkg-deb -I) and fails when
# lintian reports an error.
#   scripts/package.sh
set -euo pipefail
. "$(dirname "$0")/as-root.sh"
cd "$(dirname "$0")/.."
scripts/install-deps.sh package
out=build/package
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVR_BUILD_TESTS=OFF -DVR_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j2
rm -f "$out"/*.deb
(cd "$out" && cpack -G DEB >/dev/null)
for deb in "$out"/*.deb; do
  echo "== $deb"
  dpkg-deb -I "$deb"
done
echo "== lintian"
lintian --fail-on error --no-tag-display-limit "$out"/*.deb
echo "packages: $(ls "$out"/*.deb | tr '\n' ' ')"

#!/usr/bin/env bash
# The Debian packages as a new machine meets them (docs/install.md): built
# and checked by scripts/package.sh, then everything that built them removed,
# then installed with apt, which must find every dependency in the archive.
# Then, with the installed files only: the example reader built out of tree
# with pkg-config alone; the installed virelan-sim runs a card that tools
# from the PATH and the example read; tshark lists its streams through the
# installed extcap; dkms builds the module against the installed kernel
# headers.
#
# It removes packages, so it runs only in a fresh root made for it (a
# container, a chroot), and only when told so:
#   tests/install/package_check.sh --fresh-root
set -euo pipefail
[ "${1:-}" = --fresh-root ] || { echo "usage: $0 --fresh-root (removes packages: for a fresh Debian root only)" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "$0: needs root" >&2; exit 2; }
cd "$(dirname "$0")/../.."
src=$PWD
export DEBIAN_FRONTEND=noninteractive
step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }

step "build and check the packages"
scripts/package.sh
work=$(mktemp -d /tmp/vr-package-check.XXXXXX)
cp build/package/*.deb "$work/"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/package/CMakeCache.txt)

step "remove what built them"
apt-get purge -y -qq build-essential cmake ninja-build pkg-config libpcap-dev dpkg-dev lintian >/dev/null
apt-get autoremove --purge -y -qq >/dev/null
for p in gcc g++ cmake pkg-config libpcap0.8 libpcap-dev; do
	! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || fail "$p is still installed"
done

step "install the packages with apt"
apt-get install -y -qq "$work/virelan_${version}_amd64.deb" "$work/virelan-dev_${version}_amd64.deb" \
	"$work/virelan-dkms_${version}_all.deb" >/dev/null
dpkg-query -W -f='${Package} ${Version} ${Status}\n' virelan virelan-dev virelan-dkms
for p in virelan virelan-dev virelan-dkms; do
	echo "$p: Depends: $(dpkg-query -W -f='${Depends}' "$p")"
done

step "build examples/vr_reader.c out of tree with pkg-config alone"
# A developer's tool chain; nothing of the project's comes with it.
apt-get install -y -qq --no-install-recommends build-essential pkg-config >/dev/null
app=$work/app
mkdir "$app"
cp examples/vr_reader.c "$app/"
cd "$app"
flags=$(pkg-config --cflags --libs rx_utils)
echo "pkg-config --cflags --libs rx_utils: $flags"
case $flags in *"$src"*) fail "pkg-config names the source tree" ;; esac
cc -Wall -Werror -o vr_reader vr_reader.c $flags
ldd vr_reader | grep -E 'lib(rx|common)_utils'
# The library the loader finds (/lib is /usr/lib on Debian 12) is the
# package's.
lib=$(readlink -f "$(ldd vr_reader | awk '$1 == "librx_utils.so.1" {print $3}')")
dpkg -S "$lib"
[ "$(dpkg -S "$lib" | cut -d: -f1)" = virelan ] || fail "vr_reader does not use the installed librx_utils.so.1"
cc -Wall -Werror -static -o vr_reader_static vr_reader.c $(pkg-config --static --cflags --libs rx_utils)
# The flow monitor, from the installed examples, with two libraries.
cc -Wall -Werror -o vr_flowmon /usr/share/doc/virelan-dev/examples/vr_flowmon.c \
	$(pkg-config --cflags --libs rx_utils tcp_utils)
cd "$src"

step "the installed virelan-sim, tools from the PATH, the example reader"
for p in virelan-sim vr_rx tovstat rxdump; do
	echo "$p: $(command -v "$p")"
	[ "$(command -v "$p")" = "/usr/bin/$p" ] || fail "$p is not the installed one"
done
export VIRELAN_RUN_DIR=$work/run
name=pkgcheck-$$
stop_sim() { virelan-sim stop --name "$name" >/dev/null 2>&1 || true; }
trap stop_sim EXIT
virelan-sim start --name "$name" --no-tap --up --ram 512M --quiet rx_stream_num=2 rx_stream_buf_size=16 \
	tx_stream_buf_size=8
"$app/vr_reader" -i tov0 -c 1000 -t 60 >"$work/reader.out" 2>&1 &
reader=$!
for _ in $(seq 100); do
	grep -q '^reading' "$work/reader.out" && break
	sleep 0.1
done
virelan-sim port --name "$name" 0:gen,count=1000,seed=7
wait $reader || fail "vr_reader: $(cat "$work/reader.out")"
cat "$work/reader.out"
vr_rx stat tov0 | tee "$work/vr_rx.out"
tovstat -i tov0 | tee "$work/tovstat.out"
# What each one counted of the 1000 frames played.
[ "$(awk '/^stream [0-9]+: /{p+=$3; d+=$7} END{print p, d}' "$work/reader.out")" = "1000 0" ] ||
	fail "the reader did not get the 1000 frames"
[ "$(awk 'f{print $1; exit} /pcie_statics_sum/{f=1}' "$work/vr_rx.out")" = 1000 ] ||
	fail "vr_rx stat does not count the 1000 frames"
[ "$(awk 'f{print $1; exit} /rx_total_packets/{f=1}' "$work/tovstat.out")" = 1000 ] ||
	fail "tovstat does not count the 1000 frames"
"$app/vr_reader_static" -i tov0 -s 1 -t 1 || fail "the statically linked reader did not run"

step "the installed vr_regex finds the installed compiler from any directory"
mkdir -p "$work/regex"
cd "$work/regex"
printf '# two signatures\n1;GET /\n2;ab+c\n' >list.txt
vr_regex compile list.txt | tee "$work/compile.out"
grep -q '^regex compiler: /usr/bin/virelan-regex$' "$work/compile.out" || fail "vr_regex did not run /usr/bin/virelan-regex"
[ -s list.txt.dfa ] || fail "no list.txt.dfa from vr_regex compile"
vr_regex load_dfa tov0 1 list.txt.dfa | tee "$work/load.out"
grep -q '^Load DFA successfully.$' "$work/load.out" || fail "vr_regex load_dfa did not load"
cd "$src"

step "tshark lists the card's streams through the installed extcap"
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get install -y -qq --no-install-recommends tshark >/dev/null
ls -l /usr/lib/x86_64-linux-gnu/wireshark/extcap/virelan-extcap
tshark -D 2>/dev/null | tee "$work/tshark.out"
grep -q 'tov0-rx0 (Virelan tov0 receive stream 0)' "$work/tshark.out" || fail "tshark -D does not list tov0-rx0"
grep -q 'tov0-rx1 (Virelan tov0 receive stream 1)' "$work/tshark.out" || fail "tshark -D does not list tov0-rx1"
stop_sim
trap - EXIT

step "dkms builds the module against the installed kernel headers"
kernel=$(basename "$(dirname "$(ls -d /lib/modules/*/build | head -1)")")
[ -n "$kernel" ] || fail "no kernel headers installed"
echo "headers (recommended by virelan-dkms): $(dpkg-query -W -f='${Package} ${Version}' linux-headers-amd64)"
# Installing the headers after virelan-dkms may have built it already
# (DKMS's own hook); --force builds it again here, so the module below is
# this build's.
dkms status virelan
marker=$work/before-build
touch "$marker"
sleep 1
dkms build --force -m virelan -v "$version" -k "$kernel"
ko=/var/lib/dkms/virelan/$version/$kernel/x86_64/module/virelan.ko
[ -f "$ko" ] || ko=$ko.xz
[ -f "$ko" ] && [ "$ko" -nt "$marker" ] || fail "no virelan.ko from this dkms build"
dkms status virelan
modinfo "$ko" | grep -E '^(filename|license|vermagic|name):'
echo "package check ok"

#!/usr/bin/env bash
# What `cmake --install` lays out, checked in a staging folder: the public
# headers and nothing else, static and shared libraries with a versioned
# soname, pkg-config files an application builds with alone (the example
# reader, linked to the shared libraries, runs), the programs, the man
# pages, the exporter's unit, the extcap where Wireshark looks, the module's
# source with its dkms.conf.  The programs and libraries are the build's own
# list (tests/man_table.txt: what vr_install_program and vr_public_library
# registered), so a new one is checked with no change here.
#   tests/install/install_check.sh <build dir>
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/../.." && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/vr-install.XXXXXX")
trap 'rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$stage cmake --install "$build" >/dev/null
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cache CMAKE_INSTALL_PREFIX)
libdir=$(cache CMAKE_INSTALL_LIBDIR)
version=$(cache CMAKE_PROJECT_VERSION)
root=$stage$prefix
table=$build/tests/man_table.txt
libraries=$(awk '$1 == "library" {print $2}' "$table")
programs=$(awk '$1 == "program" {print $2}' "$table")
[ -n "$libraries" ] && [ -n "$programs" ] || fail "no programs or libraries in $table"

# The headers an application includes, and only those: each library's own
# header, the ring rules (vr_ring.h, for applications that walk a ring
# themselves), and whatever they include, transitively.
want=""
todo="vr_ring.h"
for lib in $libraries; do todo="$todo $lib.h"; done
while [ -n "$todo" ]; do
  set -- $todo
  h=$1; shift; todo="$*"
  case " $want " in *" $h "*) continue ;; esac
  [ -f "$src/utils/$h" ] || fail "$h is included but not in utils/"
  want="$want $h"
  todo="$todo $(sed -n 's/^#include "\(.*\)"/\1/p' "$src/utils/$h" | tr '\n' ' ')"
done
want=$(echo $want | tr ' ' '\n' | sort | tr '\n' ' ')
got=$(cd "$root/include/virelan" && ls | sort | tr '\n' ' ')
[ "$got" = "$want" ] || fail "installed headers: $got; wanted: $want"
# None of the libraries' internals among them.
for h in platform.h reg_access.h lib_checks.h app_slot.h ctl_socket_proto.h range_request.h; do
  [ ! -e "$root/include/virelan/$h" ] || fail "internal header $h installed"
done

for lib in $libraries; do
  [ -f "$root/$libdir/lib$lib.a" ] || fail "no lib$lib.a"
  so=$root/$libdir/lib$lib.so.$version
  [ -f "$so" ] || fail "no lib$lib.so.$version"
  soname=$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "lib$lib.so.${version%%.*}" ] || fail "lib$lib soname $soname"
  [ "$(readlink "$root/$libdir/lib$lib.so.${version%%.*}")" = "lib$lib.so.$version" ] ||
    fail "lib$lib.so.${version%%.*} does not point at lib$lib.so.$version"
  [ "$(readlink "$root/$libdir/lib$lib.so")" = "$soname" ] || fail "lib$lib.so does not point at $soname"
  [ -f "$root/$libdir/pkgconfig/$lib.pc" ] || fail "no $lib.pc"
  [ -f "$root/share/man/man3/$lib.3.gz" ] || fail "no man page for $lib"
done

# Each library, through pkg-config alone: a program including its header
# compiles and links.
export PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_PATH=$root/$libdir/pkgconfig PKG_CONFIG_LIBDIR=$root/$libdir/pkgconfig
for lib in $libraries; do
  flags=$(pkg-config --cflags --libs "$lib")
  case $flags in *"$src"*) fail "$lib.pc names the source tree: $flags" ;; esac
  printf '#include "%s.h"\nint main(void) { dev_handler dh; return device_open("x", &dh) == 1; }\n' "$lib" >"$stage/$lib.c"
  cc -Wall -Werror -o "$stage/$lib.bin" "$stage/$lib.c" $flags || fail "a program does not build with $lib.pc"
done

# The example reader, built with pkg-config alone, links the shared
# libraries and runs.
cc -Wall -Werror -o "$stage/vr_reader" "$src/examples/vr_reader.c" $(pkg-config --cflags --libs rx_utils)
readelf -d "$stage/vr_reader" | grep -q "NEEDED.*\[librx_utils.so.${version%%.*}\]" ||
  fail "vr_reader does not need librx_utils.so.${version%%.*}"
out=$(LD_LIBRARY_PATH=$root/$libdir "$stage/vr_reader" -? 2>&1 || true)
case $out in *Usage:*) ;; *) fail "the example reader did not run: $out" ;; esac
cc -Wall -Werror -static -o "$stage/vr_reader_static" "$src/examples/vr_reader.c" \
  $(pkg-config --static --cflags --libs rx_utils) || fail "the example reader does not link statically"

# Every program under its installed name, with its page; the exporter and
# the rule daemon in sbin, the extcap where Debian's Wireshark looks, the
# others in bin.
for p in $programs; do
  case $p in
    virelan-exporter | virelan-ruled) dir=sbin ;;
    virelan-extcap) dir=$libdir/wireshark/extcap ;;
    *) dir=bin ;;
  esac
  [ -x "$root/$dir/$p" ] || fail "no program $dir/$p"
  [ -n "$(find "$root/share/man" -name "$p.[1-8].gz")" ] || fail "no man page for $p"
done
unit=$(find "$stage" -name virelan-exporter.service)
[ -n "$unit" ] || fail "no systemd unit"
grep -q "^ExecStart=$prefix/sbin/virelan-exporter " "$unit" || fail "the unit does not run the installed exporter"
unit=$(find "$stage" -name 'virelan-ruled@.service')
[ -n "$unit" ] || fail "no systemd unit of the rule daemon"
grep -q "^ExecStart=$prefix/sbin/virelan-ruled " "$unit" || fail "the unit does not run the installed rule daemon"
dkms=$root/src/virelan-$version
grep -q "^PACKAGE_VERSION=\"$version\"" "$dkms/dkms.conf" || fail "no dkms.conf for $version"
# The module's source is whole: the source of every object its Kbuild
# names, and every header its files include.
[ -f "$dkms/driver/Kbuild" ] || fail "no driver/Kbuild"
for o in $(grep -o '[a-z_./]*\.o' "$dkms/driver/Kbuild" | grep -vx 'virelan\.o' | sort -u); do
  [ -f "$dkms/driver/${o%.o}.c" ] || fail "the module's source lacks ${o%.o}.c"
done
for inc in $(cat "$dkms"/driver/*.[ch] "$dkms"/utils/*.[ch] | sed -n 's/^#include "\(.*\)"/\1/p' | sort -u); do
  [ -f "$dkms/driver/$inc" ] || [ -f "$dkms/utils/$inc" ] || fail "the module's source lacks $inc"
done
echo "install layout ok: $(echo $programs | wc -w) programs, $(echo $libraries | wc -w) libraries," \
  "$(echo $want | wc -w) headers, $(find "$stage" -type f | wc -l) files"

#!/bin/sh
# Installs the build into a temporary prefix and builds two consumers of it (pkg-config, find_package);
# then builds the Debian package, checks its computed dependencies, lets apt resolve them (a simulated
# install), unpacks it with dpkg-deb -x (the real system stays untouched) and runs the packaged tool.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]   (EXTRA_CFLAGS: a sanitizer build's flags)
set -eu
build=$1 src=$2 flags=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
so=libkorvalin-korvalinplayer-aspnet-directory-listing-client.so

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
p=$tmp/prefix
libdir=$(dirname "$(find "$p" -name "$so")")
[ -f "$libdir/$so" ] && [ ! -L "$libdir/$so" ] || fail "library not installed as a plain file"
[ "$(readelf -d "$libdir/$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "$so" ] || fail "SONAME"
for h in kpaspnet.h korvalin-io.h korvalin-http.h kprch.h; do
    [ -f "$p/include/kpaspnet/$h" ] || fail "header $h"
done
[ -x "$p/bin/kpaspnet" ] || fail "tool not installed"
LD_LIBRARY_PATH=$libdir "$p/bin/kpaspnet" --version | grep -q '^kpaspnet 1.0.0 (library 1.0.0' || fail "installed tool"

# 1. pkg-config
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pkg-config --exists kpaspnet || fail "pkg-config does not find kpaspnet"
[ "$(pkg-config --modversion kpaspnet)" = 1.0.0 ] || fail "pkg-config version"
# shellcheck disable=SC2046,SC2086
cc -std=c99 -Wall -Werror $flags "$src/tests/install/consumer.c" -o "$tmp/consumer_pc" $(pkg-config --cflags --libs kpaspnet) \
    || fail "pkg-config consumer does not build"
LD_LIBRARY_PATH=$libdir "$tmp/consumer_pc" || fail "pkg-config consumer"

# 2. find_package
cmake -S "$src/tests/install" -B "$tmp/cm" -G Ninja -DCMAKE_PREFIX_PATH="$p" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/cm.log" 2>&1 || { cat "$tmp/cm.log"; fail "find_package(kpaspnet)"; }
cmake --build "$tmp/cm" >"$tmp/cmb.log" 2>&1 || { cat "$tmp/cmb.log"; fail "find_package consumer does not build"; }
"$tmp/cm/consumer_cmake" || fail "find_package consumer"

# 3. Debian package
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
deb=$(ls "$tmp"/pkg/kpaspnet_*.deb)
deps=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $deps"
for d in libcurl4 libyyjson0 libc6; do
    echo "$deps" | grep -q "\b$d\b" || fail "package does not depend on $d"
done
# apt resolves the package's dependencies against this system without installing anything.
if command -v apt-get >/dev/null; then
    apt-get -s install "$deb" >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get cannot install the package"; }
    grep -q '^Inst kpaspnet ' "$tmp/apt.log" || { cat "$tmp/apt.log"; fail "apt-get would not install kpaspnet"; }
fi
dpkg-deb -x "$deb" "$tmp/root"
pc=$(find "$tmp/root" -name kpaspnet.pc)
grep -q '^prefix=/usr$' "$pc" || fail "packaged kpaspnet.pc does not name /usr"
LD_LIBRARY_PATH=$(dirname "$(find "$tmp/root" -name "$so")") "$tmp/root/usr/bin/kpaspnet" --version \
    || fail "packaged tool"
echo "install test ok"

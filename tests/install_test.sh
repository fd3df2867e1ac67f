#!/bin/sh
# Installs the build into a temporary prefix, runs the installed tool from there (no loader path set)
# and builds two consumers of the library (pkg-config, find_package); then builds the Debian packages,
# checks their dependencies and lintian's verdict, installs them with dpkg into a throwaway root (the
# real system stays untouched) and runs the packaged tool from it; last, installs each Debian release's
# package folder with apt-get in a clean root of that release and lists a served folder there.
#   install_test.sh BUILD_DIR SOURCE_DIR [EXTRA_CFLAGS]   (EXTRA_CFLAGS: a sanitizer build's flags)
set -eu
build=$1 src=$2 flags=${3:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
so=libkorvalin-korvalinplayer-aspnet-directory-listing-client.so
lib=libkorvalin-korvalinplayer-aspnet-directory-listing-client

cmake --install "$build" --prefix "$tmp/prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "cmake --install"; }
p=$tmp/prefix
libdir=$(dirname "$(find "$p" -name "$so")")
[ -f "$libdir/$so" ] && [ ! -L "$libdir/$so" ] || fail "library not installed as a plain file"
[ "$(readelf -d "$libdir/$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "$so" ] || fail "SONAME"
for h in kpaspnet.h korvalin-io.h korvalin-http.h kprch.h; do
    [ -f "$p/include/kpaspnet/$h" ] || fail "header $h"
done
[ -x "$p/bin/kpaspnet" ] || fail "tool not installed"
# The installed tool finds the installed library by its RUNPATH, with no loader path set.
env -u LD_LIBRARY_PATH "$p/bin/kpaspnet" --version | grep -q '^kpaspnet 1.0.0 (library 1.0.0' || fail "installed tool"
for f in share/man/man1/kpaspnet.1.gz share/bash-completion/completions/kpaspnet share/doc/kpaspnet/LICENSE \
         "share/doc/$lib-dev/integrators.md" "share/doc/$lib-dev/README.md"; do
    [ -f "$p/$f" ] || fail "not installed: $f"
done
zcat "$p/share/man/man1/kpaspnet.1.gz" | grep -q '^\.TH KPASPNET 1' || fail "man page"
bash -n "$p/share/bash-completion/completions/kpaspnet" || fail "bash completion"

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

# 3. Debian packages: the library (named after its SONAME), -dev, the tool and the debug symbols.
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=$(ls "$tmp"/pkg/*.deb)
echo "$debs"
for name in "$lib" "$lib-dev" kpaspnet kpaspnet-dbg; do
    [ -f "$(ls "$tmp"/pkg/"${name}"_1.0.0-1_*.deb)" ] || fail "no package $name"
done
deps=$(dpkg-deb -f "$tmp"/pkg/"$lib"_*.deb Depends)
echo "Depends ($lib): $deps"
for d in libcurl4 libyyjson0 libc6; do
    echo "$deps" | grep -q "\b$d\b" || fail "the library package does not depend on $d"
done
dpkg-deb -f "$tmp"/pkg/kpaspnet_*.deb Depends | grep -q "$lib (= 1.0.0-1)" || fail "the tool does not depend on the library package"
dpkg-deb -c "$tmp"/pkg/kpaspnet_*.deb | grep -q ' ./usr/share/man/man1/kpaspnet.1.gz$' || fail "no man page in the tool package"
dpkg-deb -I "$tmp"/pkg/"$lib"_*.deb triggers | grep -q '^activate-noawait ldconfig$' || fail "no ldconfig trigger"

# lintian: no error and no warning; the two the fixed, unversioned SONAME causes are overridden by the
# packages themselves (see docs/integrators.md), and no binary keeps a section nothing reads.
if command -v lintian >/dev/null; then
    # shellcheck disable=SC2086
    lintian --allow-root --tag-display-limit 0 -I --show-overrides $debs >"$tmp/lintian.log" 2>&1 || true
    cat "$tmp/lintian.log"
    bad=$(grep -E '^[EW]: |binary-has-unneeded-section' "$tmp/lintian.log" || true)
    [ -z "$bad" ] || fail "lintian: $bad"
    for tag in shared-library-lacks-version package-has-long-file-name; do
        grep -q "^O: $lib: $tag " "$tmp/lintian.log" || fail "lintian: $tag is not overridden"
    done
else
    echo "lintian is not installed: package check skipped"
fi

# apt resolves the packages' dependencies against this system without installing anything.
if command -v apt-get >/dev/null; then
    # shellcheck disable=SC2086
    apt-get -s install $debs >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log"; fail "apt-get cannot install the packages"; }
    grep -q '^Inst kpaspnet ' "$tmp/apt.log" || { cat "$tmp/apt.log"; fail "apt-get would not install kpaspnet"; }
fi

# dpkg installs them into a throwaway root; the tool runs from there, finding its library by RUNPATH.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
: >"$root/var/lib/dpkg/status"
# shellcheck disable=SC2086
dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless --log=/dev/null -i $debs \
    >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg cannot install the packages"; }
dpkg --root="$root" -s kpaspnet | grep -q '^Status: install ok installed' || fail "dpkg did not install kpaspnet"
pc=$(find "$root" -name kpaspnet.pc)
grep -q '^prefix=/usr$' "$pc" || fail "packaged kpaspnet.pc does not name /usr"
file -L "$root/usr/bin/kpaspnet" | grep -q ', stripped' || fail "the packaged tool is not stripped"
for f in usr/bin/kpaspnet "usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$so"; do
    if readelf -S -W "$root/$f" | grep -q -E ' \.(comment|note) '; then fail "$f keeps .comment or .note"; fi
done
env -u LD_LIBRARY_PATH "$root/usr/bin/kpaspnet" --version | grep -q '^kpaspnet 1.0.0 (library 1.0.0' || fail "packaged tool"
env -u LD_LIBRARY_PATH "$root/usr/bin/kpaspnet" --format csv --fields name parse \
    "$src/tests/fixtures/pages/nginx-default/root.html" http://127.0.0.1/ | grep -q '^a b.mp3$' \
    || fail "packaged tool cannot parse a page"

# 4. The packages of each Debian release, as a user installs them: apt-get install ./*.deb in a clean root
# of Debian 12 and of Debian 13. A sanitizer build's binaries need the sanitizer's runtime, which a clean
# root lacks, so only a plain build is tried there.
if [ -z "$flags" ]; then
    sh "$src/cmake/debian/release_sets.sh" "$tmp/pkg" "$tmp/sets" || fail "release_sets.sh"
    rc=0
    sh "$src/tests/install/debian_roots.sh" "$build" "$src" "$tmp/sets" || rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 77 ] || fail "the packages do not install in a clean Debian root"
else
    echo "sanitizer build: the clean Debian roots are tried by the plain build only"
fi
echo "install test ok"

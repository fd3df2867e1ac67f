#!/bin/sh
# Puts the Debian packages cpack built into one folder per Debian release, each of which installs with
# `apt-get install ./*.deb` on a plain system of that release:
#   OUT_DIR/trixie/    the packages; Debian 13 brings libyyjson0 in as a dependency
#   OUT_DIR/bookworm/  the packages and Debian 13's libyyjson0 beside them: Debian 12 has no yyjson
#                      package, and Debian 13's depends only on libc6, which Debian 12's satisfies
# Packages built on Debian 12 serve both releases (on 13, libcurl4t64 provides libcurl4). Packages built
# on Debian 13 depend on 13's libraries, so such a build makes the trixie folder only.
#   release_sets.sh DEBS_DIR OUT_DIR        (DEBS_DIR: where `cpack -G DEB` wrote the packages)
# YYJSON_DEB=FILE takes Debian 13's libyyjson0 from FILE; otherwise apt downloads it from the trixie
# suite of the Debian mirror this machine's apt configuration names, with package lists of its own (the
# system's apt state stays untouched).
set -eu
debs=$1 out=$2
fail() { echo "release_sets.sh: $*" >&2; exit 1; }

ls "$debs"/*.deb >/dev/null 2>&1 || fail "no packages in $debs (run cpack -G DEB first)"
lib=$(ls "$debs"/libkorvalin-korvalinplayer-aspnet-directory-listing-client_*.deb 2>/dev/null | head -n 1)
[ -n "$lib" ] || fail "no library package in $debs"
arch=$(dpkg-deb -f "$lib" Architecture)
built_on=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case $built_on in
    bookworm) sets="bookworm trixie" ;;
    trixie) sets=trixie ;;
    *) fail "packages for Debian 12 and 13 are built on Debian 12 (or 13 for 13 alone), not on '$built_on'" ;;
esac

for rel in $sets; do
    rm -rf "${out:?}/$rel"
    mkdir -p "$out/$rel"
    cp "$debs"/*.deb "$out/$rel/"
done
case $sets in *bookworm*) ;; *) exit 0 ;; esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "${YYJSON_DEB:-}" ]; then
    cp "$YYJSON_DEB" "$tmp/"
else
    mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
    [ -n "$mirror" ] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
    [ -n "$mirror" ] || fail "no Debian mirror in this machine's apt configuration (or set YYJSON_DEB)"
    mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial"
    echo "deb $mirror trixie main" >"$tmp/sources.list"
    A="-o Dir::Etc::SourceList=$tmp/sources.list -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$tmp/lists"
    A="$A -o Dir::Cache=$tmp/cache -o APT::Architecture=$arch -o APT::Architectures=$arch"
    # shellcheck disable=SC2086
    apt-get $A -q update >"$tmp/apt.log" 2>&1 || { cat "$tmp/apt.log" >&2; fail "apt-get update (trixie) failed"; }
    # shellcheck disable=SC2086
    (cd "$tmp" && apt-get $A -q download "libyyjson0:$arch" >>apt.log 2>&1) \
        || { cat "$tmp/apt.log" >&2; fail "cannot download Debian 13's libyyjson0"; }
fi
yy=$(ls "$tmp"/libyyjson0_*.deb 2>/dev/null | head -n 1)
[ -n "$yy" ] && [ "$(dpkg-deb -f "$yy" Package)" = libyyjson0 ] || fail "no libyyjson0 package"
[ "$(dpkg-deb -f "$yy" Architecture)" = "$arch" ] || fail "$yy is not for $arch"
# Debian 12 can take it only while it needs nothing but the C library.
dpkg-deb -f "$yy" Depends | grep -q -E '^libc6( \([^)]*\))?$' \
    || fail "$(basename "$yy") depends on more than libc6: $(dpkg-deb -f "$yy" Depends)"
cp "$yy" "$out/bookworm/"

#!/bin/sh
# Installs each release's package folder with `apt-get install ./*.deb` in a clean Debian root of that
# release (debootstrap minbase, bookworm and trixie), as a new user would, and lists a folder that
# python3 -m http.server serves on 127.0.0.1 with the tool installed there (the root shares the network).
#   debian_roots.sh BUILD_DIR SOURCE_DIR SETS_DIR     (SETS_DIR: cmake/debian/release_sets.sh's output)
# Runs as root (chroot). The clean roots are kept under BUILD_DIR/debian-roots, so only the first run
# bootstraps them (about 30 s each); each run installs into a copy. Remove that folder to refresh them.
# Exit 77: debootstrap cannot reach the package source this machine's apt configuration names.
set -eu
build=$1 src=$2 sets=$3
releases="bookworm trixie"
fail() { echo "FAIL: $*" >&2; exit 1; }

[ "$(id -u)" = 0 ] || fail "the clean roots need root (chroot)"
command -v debootstrap >/dev/null || fail "debootstrap is not installed (scripts/setup installs it)"
mirror=$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
[ -n "$mirror" ] || mirror=$(awk '$1=="deb"{print $2; exit}' /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || fail "no Debian mirror in this machine's apt configuration"

cache=$build/debian-roots
mkdir -p "$cache"
tmp=$(mktemp -d)
server=
cleanup() {
    [ -z "$server" ] || SERVE_RUN=$tmp/run bash "$src/tests/servers/serve.sh" stop python-default >/dev/null 2>&1 || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# The clean roots, bootstrapped side by side on the first run.
pids=
for rel in $releases; do
    [ -d "$cache/$rel" ] && continue
    rm -rf "$cache/$rel.new"
    debootstrap --variant=minbase "$rel" "$cache/$rel.new" "$mirror" >"$cache/$rel.log" 2>&1 &
    pids="$pids $!:$rel"
done
for p in $pids; do
    if wait "${p%%:*}"; then
        mv "$cache/${p#*:}.new" "$cache/${p#*:}"
    else
        rel=${p#*:}
        tail -n 5 "$cache/$rel.log" >&2
        rm -rf "$cache/$rel.new"
        if grep -q -E "Failed getting release file|Couldn't download|Temporary failure|Could not resolve|Connection (refused|timed out)" \
            "$cache/$rel.log"; then
            echo "debootstrap cannot reach $rel at the configured mirror: clean-root install skipped"
            exit 77
        fi
        fail "debootstrap $rel"
    fi
done

# What the tool lists: a folder of two files and a subfolder.
mkdir -p "$tmp/site/sub"
echo one >"$tmp/site/a b.mp3"
echo two >"$tmp/site/c.flac"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
SERVE_RUN=$tmp/run bash "$src/tests/servers/serve.sh" start python-default --port "$port" --root "$tmp/site" \
    >"$tmp/serve.log" 2>&1 || { cat "$tmp/serve.log"; fail "python3 -m http.server does not start"; }
server=1

in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }
for rel in $releases; do
    ls "$sets/$rel"/*.deb >/dev/null 2>&1 || fail "no package folder for $rel in $sets"
    root=$tmp/$rel
    cp -a "$cache/$rel" "$root"
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir -p "$root/tmp/debs"
    cp "$sets/$rel"/*.deb "$root/tmp/debs/"
    in_root apt-get -q update >"$tmp/$rel-update.log" 2>&1 || { cat "$tmp/$rel-update.log"; fail "$rel: apt-get update"; }
    in_root sh -c 'cd /tmp/debs && apt-get install -y -q --no-install-recommends ./*.deb' >"$tmp/$rel-install.log" 2>&1 \
        || { cat "$tmp/$rel-install.log"; fail "$rel: apt-get install ./*.deb"; }
    in_root kpaspnet --version | grep -q '^kpaspnet 1.0.0 (library 1.0.0' || fail "$rel: the installed tool does not run"
    in_root kpaspnet --format csv --fields name,type list "http://127.0.0.1:$port/" >"$tmp/$rel-list.csv" 2>"$tmp/$rel-list.err" \
        || { cat "$tmp/$rel-list.err"; fail "$rel: the installed tool cannot list a folder"; }
    printf 'a b.mp3,file\nc.flac,file\nsub,dir\n' | sort >"$tmp/want.csv"
    grep -v '^name,' "$tmp/$rel-list.csv" | sort | diff "$tmp/want.csv" - || fail "$rel: listing"
    echo "$rel: apt-get install ./*.deb ok, the tool lists the folder"
    rm -rf "$root"
done

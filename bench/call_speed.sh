#!/usr/bin/env bash
# The speed of one large listing call against the server's floor, side by side in one run:
#   bench/call_speed.sh BUILD_DIR [ROUNDS]
# Serves a tree with a 100 000-file folder (nginx) and a 75 000-file folder (Apache table) from real
# servers on free loopback ports, then times, in alternating rounds, curl fetching the page alone (the
# floor), one kpaspnet_list call (bench/list_call) and the kpaspnet tool; prints medians, the ratios to
# the floor and the peak RSS of each against the page size. Needs a build with -DKPASPNET_BENCH=ON.
set -euo pipefail
build=$(cd "${1:?usage: call_speed.sh BUILD_DIR [ROUNDS]}" && pwd)
rounds=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
serve=$here/tests/servers/serve.sh
work=$(mktemp -d)
chmod 755 "$work"
export SERVE_RUN=$work/run
trap 'SERVE_ROOT=$work/tree "$serve" stop all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

python3 "$here/tests/servers/mktree.py" "$work/tree" --big 100000 --big 75000 >/dev/null
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
export SERVE_ROOT=$work/tree
"$serve" start nginx-default --port "$(free_port)" >/dev/null
"$serve" start apache-table --port "$(free_port)" >/dev/null

# The same pages saved as static index.html files in a second tree, served by nginx without a listing
# to build: the time a call spends beyond curl there is the library's own work on the page.
mkdir -p "$work/static"
for row in "nginx-default big100000" "apache-table big75000"; do
    set -- $row
    mkdir -p "$work/static/$2"
    curl -s "$("$serve" url "$1")$2/" -o "$work/static/$2/index.html"
done
chmod -R a+rX "$work/static"
SERVE_RUN=$work/run-static SERVE_ROOT=$work/static "$serve" start nginx-default --port "$(free_port)" >/dev/null
static=$(SERVE_RUN=$work/run-static "$serve" url nginx-default)
trap 'SERVE_RUN=$work/run-static SERVE_ROOT=$work/static "$serve" stop all >/dev/null 2>&1 || true
      SERVE_ROOT=$work/tree "$serve" stop all >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Runs "$@" once: prints elapsed seconds (from the shell's clock, to the microsecond: time's own figure
# has two decimals) and peak RSS in KiB.
measure() {
    local s=$EPOCHREALTIME
    /usr/bin/time -f '%M' -o "$work/t" "$@" >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
    local e=$EPOCHREALTIME
    printf '%d.%06d %s\n' $(( (${e/./} - ${s/./}) / 1000000 )) $(( (${e/./} - ${s/./}) % 1000000 )) "$(cat "$work/t")"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for row in "nginx-default big100000" "apache-table big75000"; do
    set -- $row
    base=$("$serve" url "$1")
    url=$base$2/
    bytes=$(curl -s "$url" | wc -c)
    : >"$work/floor"; : >"$work/call"; : >"$work/tool"
    for _ in $(seq "$rounds"); do
        measure curl -s -o /dev/null "$url" >>"$work/floor"
        measure "$build/bench/list_call" "$base" "/$2" >>"$work/call"
        measure "$build/tools/kpaspnet" list "$base" "/$2" >>"$work/tool"
    done
    f=$(cut -d' ' -f1 "$work/floor" | median)
    printf '%s /%s/: page %.1f MB\n' "$1" "$2" "$(echo "$bytes / 1000000" | bc -l)"
    for k in floor call tool; do
        t=$(cut -d' ' -f1 "$work/$k" | median)
        m=$(cut -d' ' -f2 "$work/$k" | median)
        printf '  %-6s %6.3f s  %5.2fx floor   peak %6.1f MiB = %4.1fx page\n' "$k" "$t" "$(echo "$t / $f" | bc -l)" \
            "$(echo "$m / 1024" | bc -l)" "$(echo "$m * 1024 / $bytes" | bc -l)"
    done
done

# Milliseconds of "$@", from the shell's clock.
ms() { local s=$EPOCHREALTIME; "$@" >/dev/null 2>&1; echo $(( (${EPOCHREALTIME/./} - ${s/./}) / 1000 )); }
echo "the same pages as static files (the library's own work: call or tool minus curl, medians):"
for row in "nginx-default big100000" "apache-table big75000"; do
    set -- $row
    : >"$work/sf"; : >"$work/sc"; : >"$work/st"
    for _ in $(seq "$rounds"); do
        ms curl -s -o /dev/null "$static$2/" >>"$work/sf"
        ms "$build/bench/list_call" "$static" "/$2" >>"$work/sc"
        ms "$build/tools/kpaspnet" list "$static" "/$2" >>"$work/st"
    done
    f=$(median <"$work/sf"); c=$(median <"$work/sc"); t=$(median <"$work/st")
    printf '  %-14s curl %4d ms   call %4d ms (+%d)   tool %4d ms (+%d)\n' "$1" "$f" "$c" $((c - f)) "$t" $((t - f))
done

#!/usr/bin/env bash
# Recursive listing of a tree of FOLDERS folders x FILES files served by a local nginx: the kpaspnet tool
# (list -R, sizes and times included, NDJSON) against `rclone lsjson -R --http-no-head` on the same
# tree. Medians of ROUNDS alternating rounds, printed side by side with the ratio, and the floor: curl
# fetching the same pages on JOBS parallel connections. nginx runs with NGINX_WORKERS workers (default
# 4): with one, the server itself is the limit of both programs.
#   bench/tool_crawl_bench.sh BUILD_DIR [FOLDERS [FILES [ROUNDS [JOBS]]]]     (defaults 1000 100 5 8)
#
# With "lighttpd" after BUILD_DIR: the crawl of a server that refuses concurrent listings (lighttpd 1.4
# answers 503 to a listing asked while another is being built), FOLDERS x FILES empty files served by
# tests/servers/serve.sh lighttpd-default: the default --jobs against --jobs 1, medians side by side
# with their ratio, and the busy answers the default crawl met (from the server's access log). Then the
# exact sizes lighttpd's rounded ones hide: `kpaspnet --head-sizes du` (a HEAD per file) against
# `rclone size` (a HEAD per file too), which needs --checkers 1 there.
#   bench/tool_crawl_bench.sh BUILD_DIR lighttpd [FOLDERS [FILES [ROUNDS]]]   (defaults 50 500 9)
set -euo pipefail
build=$(cd "${1:?BUILD_DIR}" && pwd)
if [ "${2:-}" = lighttpd ]; then
    here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
    tool=$build/tools/kpaspnet folders=${3:-50} files=${4:-500} rounds=${5:-9}
    [ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
    serve=$here/../tests/servers/serve.sh
    "$serve" check lighttpd-default >/dev/null || { "$serve" check lighttpd-default >&2; exit 1; }
    tmp=$(mktemp -d)
    export SERVE_ROOT=$tmp/tree SERVE_RUN=$tmp/run
    cleanup() { "$serve" stop lighttpd-default >/dev/null 2>&1 || true; rm -rf "$tmp"; }
    trap cleanup EXIT
    chmod 755 "$tmp"
    python3 - "$SERVE_ROOT" "$folders" "$files" <<'PY'
import os, sys
root, nd, nf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(nd):
    p = os.path.join(root, "dir%03d" % d)
    os.makedirs(p)
    for f in range(nf):
        open(os.path.join(p, "file%04d.bin" % f), "wb").close()
PY
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    "$serve" start lighttpd-default --port "$port" >/dev/null
    url=http://127.0.0.1:$port/ log=$SERVE_RUN/lighttpd-default/access.log
    want=$((folders + folders * files))
    n=$("$tool" -q -R --format ndjson list "$url" | wc -l)
    [ "$n" = "$want" ] || { echo "the tool listed $n entries, not $want" >&2; exit 1; }
    secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null 2>"$tmp/err"; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
    median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
    : >"$tmp/one"; : >"$tmp/def"; : >"$tmp/busy"; : >"$tmp/lines"
    for ((i = 0; i < rounds; i++)); do
        secs "$tool" -R --jobs 1 --format ndjson list "$url" >>"$tmp/one"
        before=$(grep -c '" 503 ' "$log" || true)
        secs "$tool" -R --format ndjson list "$url" >>"$tmp/def"
        sleep 0.2 # the access log is written after the answer
        echo $(($(grep -c '" 503 ' "$log" || true) - before)) >>"$tmp/busy"
        grep -c 'server is busy' "$tmp/err" >>"$tmp/lines" || true
    done
    one=$(median <"$tmp/one") def=$(median <"$tmp/def") busy=$(median <"$tmp/busy") lines=$(sort -g "$tmp/lines" | tail -1)
    printf '%d folders x %d empty files on lighttpd-default (%s), medians of %d rounds:\n' "$folders" "$files" \
        "$(lighttpd -v 2>/dev/null | sed -n 's/ .*//p')" "$rounds"
    printf '  kpaspnet -R --jobs 1 list              %8.3f s\n' "$one"
    printf '  kpaspnet -R list (default jobs)        %8.3f s  (busy answers: %s; lines about them on stderr: %s)\n' \
        "$def" "$busy" "$lines"
    printf '  ratio default / --jobs 1               %8.2fx\n' "$(echo "$def / $one" | bc -l)"
    command -v rclone >/dev/null || { echo "rclone is not installed: no sizes compared"; exit 0; }
    : >"$tmp/hs"; : >"$tmp/rs"
    for ((i = 0; i < rounds; i++)); do
        secs "$tool" -q --head-sizes --format json du "$url" >>"$tmp/hs"
        secs rclone --config /dev/null --checkers 1 size --http-url "$url" :http: >>"$tmp/rs"
    done
    hs=$(median <"$tmp/hs") rs=$(median <"$tmp/rs")
    printf '  kpaspnet --head-sizes du               %8.3f s\n' "$hs"
    printf '  rclone --checkers 1 size               %8.3f s\n' "$rs"
    printf '  ratio rclone / kpaspnet                %8.2fx\n' "$(echo "$rs / $hs" | bc -l)"
    exit 0
fi
folders=${2:-1000} files=${3:-100} rounds=${4:-5} jobs=${5:-8} workers=${NGINX_WORKERS:-4}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=$build/tools/kpaspnet
command -v rclone >/dev/null || { echo "rclone is not installed" >&2; exit 1; }
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
tmp=$(mktemp -d)
export SERVE_ROOT=$tmp/tree
pid=
cleanup() { [ -z "$pid" ] || { kill "$pid"; wait "$pid" 2>/dev/null || true; }; rm -rf "$tmp"; }
trap cleanup EXIT
chmod 755 "$tmp"
python3 - "$SERVE_ROOT" "$folders" "$files" <<'PY'
import os, sys
root, nd, nf = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(nd):
    p = os.path.join(root, "dir%04d" % d)
    os.makedirs(p)
    for f in range(nf):
        fp = os.path.join(p, "file %03d.bin" % f)
        with open(fp, "wb") as fh:
            fh.truncate(d * 1000 + f)  # sparse: sizes without the bytes
        os.utime(fp, (1700000000 + f, 1700000000 + f))
PY
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$tmp/nginx/tmp"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes $workers;
user nobody nogroup;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx/tmp/body;
  proxy_temp_path $tmp/nginx/tmp/proxy;
  fastcgi_temp_path $tmp/nginx/tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx/tmp/uwsgi;
  scgi_temp_path $tmp/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $SERVE_ROOT;
    location / { autoindex on; autoindex_exact_size on; }
  }
}
CONF
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
"$nginx_bin" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" -g 'daemon off;' &
pid=$!
url=http://127.0.0.1:$port/
for _ in $(seq 100); do curl -sf -o /dev/null "$url" && break; sleep 0.05; done

run_tool() { "$tool" -q -R --jobs "$jobs" --format ndjson list "$url"; }
run_rclone() { rclone --config /dev/null lsjson -R --http-no-head --http-url "$url" :http:; }
for ((d = 0; d < folders; d++)); do printf 'url=%sdir%04d/\noutput=/dev/null\n' "$url" "$d"; done >"$tmp/urls"
run_floor() { curl -s -Z --parallel-max "$jobs" -K "$tmp/urls" 2>/dev/null; }
# Both see every entry (folders and files) with a size and a time.
want=$((folders + folders * files))
n_tool=$(run_tool | grep -c '"size":[0-9n]')
n_rclone=$(run_rclone | grep -c '"Size":')
echo "entries: tool $n_tool, rclone $n_rclone (tree: $want)"
[ "$n_tool" = "$want" ] || { echo "the tool listed $n_tool entries, not $want" >&2; exit 1; }

secs() { local t0 t1; t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N); echo "$t1 - $t0" | bc -l; }
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
: >"$tmp/t" ; : >"$tmp/r"; : >"$tmp/f"
for ((i = 0; i < rounds; i++)); do
    secs run_tool >>"$tmp/t"
    secs run_rclone >>"$tmp/r"
    secs run_floor >>"$tmp/f"
done
t=$(median <"$tmp/t") r=$(median <"$tmp/r") f=$(median <"$tmp/f")
printf '%d folders x %d files on nginx (%d workers), medians of %d rounds:\n' "$folders" "$files" "$workers" "$rounds"
printf '  floor: curl, the %d pages on %d connections  %8.3f s\n' "$folders" "$jobs" "$f"
printf '  kpaspnet -R --jobs %d --format ndjson list   %8.3f s\n' "$jobs" "$t"
printf '  rclone lsjson -R --http-no-head              %8.3f s\n' "$r"
printf '  ratio rclone / kpaspnet                      %8.2fx\n' "$(echo "$r / $t" | bc -l)"
printf '  kpaspnet / floor                             %8.2fx\n' "$(echo "$t / $f" | bc -l)"

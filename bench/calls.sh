#!/usr/bin/env bash
# calls.sh - the cost of many small calls: 200 sequential kpaspnet_list calls of a 20-entry folder in one
# process, against curl fetching the same URL 200 times on one reused connection, over http and over
# https (a private CA from tests/servers/mkcerts.sh, given to the library through CURL_CA_BUNDLE and to
# curl with --cacert). A private nginx on free 127.0.0.1 ports serves the folder and logs the connection
# serial of every request, so the table also shows how many connections each side opened. Both sides are
# timed as whole processes (start, calls, exit); "list ms/call" is the calls alone, timed inside.
#
# Usage: bench/calls.sh [BUILD_DIR] [CALLS] [ROUNDS]    (defaults: build 200 5; configure the build with
#        -DKPASPNET_BENCH=ON so that BUILD_DIR/bench/calls_run exists). Times are medians of ROUNDS
#        alternating rounds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
calls=${2:-200}
rounds=${3:-5}
run=$build/bench/calls_run
[[ -x $run ]] || { echo "calls.sh: $run missing (build with -DKPASPNET_BENCH=ON)" >&2; exit 2; }
command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || { echo "calls.sh: nginx not installed" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)

d=$(mktemp -d /tmp/kpcalls.XXXXXX)
pid=
cleanup() { [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$d"; }
trap cleanup EXIT
chmod 755 "$d"
mkdir -p "$d/www/f"
for i in $(seq -w 1 20); do head -c $((10#$i * 1000)) /dev/zero >"$d/www/f/track $i.mp3"; done
chmod -R a+rX "$d/www"
"$here/../tests/servers/mkcerts.sh" "$d/certs"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
hp=$(free_port)
sp=$(free_port)
cat >"$d/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 512; }
http {
  log_format conn '\$connection';
  client_body_temp_path $d/tmp; proxy_temp_path $d/tmp; fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp; scgi_temp_path $d/tmp;
  keepalive_requests 100000;
  server { listen 127.0.0.1:$hp; root $d/www; autoindex on; access_log $d/http.log conn; }
  server { listen 127.0.0.1:$sp ssl; root $d/www; autoindex on; access_log $d/https.log conn;
           ssl_certificate $d/certs/server.pem; ssl_certificate_key $d/certs/server.key; }
}
CONF
mkdir -p "$d/tmp"
"$nginx" -c "$d/nginx.conf" -p "$d" >"$d/nginx.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$hp/" && break
  sleep 0.05
done

ns() { date +%s%N; }
# Distinct connections in a log since it was emptied.
conns() { sort -u "$1" | wc -l; }

printf '%-6s %10s %10s %7s %12s %12s %14s\n' proto "curl s" "list s" ratio "curl conns" "list conns" "list ms/call"
for proto in http https; do
  port=$hp; [[ $proto == https ]] && port=$sp
  url="$proto://127.0.0.1:$port/f/"
  urls=()
  for _ in $(seq "$calls"); do urls+=("$url"); done
  cs=() ls=() loops=()
  for _ in $(seq "$rounds"); do
    : >"$d/$proto.log"
    t0=$(ns)
    curl -sf --cacert "$d/certs/ca.pem" "${urls[@]}" >/dev/null
    t1=$(ns)
    cs+=("$(( t1 - t0 ))")
    cc=$(conns "$d/$proto.log")
    : >"$d/$proto.log"
    t0=$(ns)
    CURL_CA_BUNDLE=$d/certs/ca.pem "$run" "$url" "$calls" >"$d/loop"
    t1=$(ns)
    ls+=("$(( t1 - t0 ))")
    loops+=("$(cat "$d/loop")")
    lc=$(conns "$d/$proto.log")
  done
  c=$(printf '%s\n' "${cs[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] / 1e9}')
  l=$(printf '%s\n' "${ls[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] / 1e9}')
  per=$(printf '%s\n' "${loops[@]}" | sort -n | awk -v n="$calls" '{a[NR]=$1} END {print a[int((NR+1)/2)] / n * 1000}')
  printf '%-6s %10.4f %10.4f %6.2fx %12s %12s %14.3f\n' "$proto" "$c" "$l" "$(awk -v l="$l" -v c="$c" 'BEGIN {print l / c}')" \
    "$cc" "$lc" "$per"
done

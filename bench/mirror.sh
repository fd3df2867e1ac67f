#!/usr/bin/env bash
# Mirror of a tree served by a local nginx, over http and over https: `kpaspnet -R get` against
# `rclone copy` (its http backend) and `lftp mirror`, each with 4 parallel transfers. The tree is
# tests/servers/mktree.py's (unicode, "# % & ; +", eight levels, sizes from 0 bytes to 5 MiB, without its
# two multi-GiB sparse files) plus a folder of BIG files and one file of HUGE MiB. Medians of ROUNDS
# rounds of a first run into an empty folder and of a rerun over the finished mirror, side by side with
# the ratio to rclone; the connections each first run opened (nginx's $connection, distinct) and the
# bytes a rerun fetched (nginx's $body_bytes_sent of its file requests).
#   bench/mirror.sh BUILD_DIR [ROUNDS [BIG [HUGE]]]     (defaults 5 2000 64)
set -euo pipefail
build=$(cd "${1:?BUILD_DIR}" && pwd)
rounds=${2:-5} big=${3:-2000} huge=${4:-64}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tool=$build/tools/kpaspnet
[ -x "$tool" ] || { echo "no tool at $tool" >&2; exit 1; }
have_rclone=1 have_lftp=1
command -v rclone >/dev/null || have_rclone=0
command -v lftp >/dev/null || have_lftp=0
tmp=$(mktemp -d)
pid=
cleanup() { [ -z "$pid" ] || { kill "$pid"; wait "$pid" 2>/dev/null || true; }; rm -rf "$tmp"; }
trap cleanup EXIT
chmod 755 "$tmp"
python3 "$here/../tests/servers/mktree.py" "$tmp/tree" --big "$big" >/dev/null
rm -f "$tmp/tree/sizes/s2147483648.bin" "$tmp/tree/sizes/s5368709121.bin"
head -c $((huge * 1048576)) /dev/urandom >"$tmp/tree/huge.bin"
"$here/../tests/servers/mkcerts.sh" "$tmp/certs"
chmod 644 "$tmp/certs/"*
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
hp=$(port) sp=$(port)
mkdir -p "$tmp/nginx/tmp"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 4;
user nobody nogroup;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 1024; }
http {
  log_format conn '\$connection \$status \$body_bytes_sent "\$request" "\$http_user_agent"';
  access_log $tmp/nginx/access.log conn;
  client_body_temp_path $tmp/nginx/tmp/body;
  proxy_temp_path $tmp/nginx/tmp/proxy;
  fastcgi_temp_path $tmp/nginx/tmp/fastcgi;
  uwsgi_temp_path $tmp/nginx/tmp/uwsgi;
  scgi_temp_path $tmp/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$hp;
    listen 127.0.0.1:$sp ssl;
    ssl_certificate $tmp/certs/server.pem;
    ssl_certificate_key $tmp/certs/server.key;
    root $tmp/tree;
    location / { autoindex on; autoindex_exact_size on; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" -g 'daemon off;' &
pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$hp/" && break; sleep 0.1; done
log=$tmp/nginx/access.log
ca=$tmp/certs/ca.pem

# run NAME SCHEME DEST: one mirror of the tree into DEST; its wall time on stdout
run() {
  local name=$1 scheme=$2 dest=$3 url
  [ "$scheme" = https ] && url="https://127.0.0.1:$sp/" || url="http://127.0.0.1:$hp/"
  local t0 t1
  t0=$(date +%s.%N)
  case $name in
    kpaspnet) "$tool" -q --cacert "$ca" --jobs 4 -R get "$url" / "$dest" ;;
    rclone) rclone copy -q --ca-cert "$ca" --transfers 4 --http-url "$url" :http: "$dest" ;;
    lftp) lftp -c "set ssl:ca-file $ca; set xfer:clobber on; mirror -P 4 --no-perms $url $dest" >/dev/null ;;
  esac
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{printf "%.3f\n", $2 - $1}'
}

median() { sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# conns FROM: distinct connections of the log's lines after line FROM
conns() { tail -n +$(($1 + 1)) "$log" | awk '{print $1}' | sort -u | wc -l; }
# file_bytes FROM: body bytes of the file requests after line FROM
file_bytes() { tail -n +$(($1 + 1)) "$log" | awk '$5 !~ /\/$/ {s += $3} END {print s + 0}'; }

tools=(kpaspnet)
[ $have_rclone = 1 ] && tools+=(rclone)
[ $have_lftp = 1 ] && tools+=(lftp)
files=$(find "$tmp/tree" -type f ! -name '.*' | wc -l)
echo "tree: $files files, $(du -sh --apparent-size "$tmp/tree" | cut -f1); $rounds rounds; peers: ${tools[*]}"
for scheme in http https; do
  declare -A first=() again=() nconn=() rebytes=()
  for t in "${tools[@]}"; do first[$t]="" again[$t]="" nconn[$t]=0 rebytes[$t]=0; done
  for r in $(seq "$rounds"); do
    for t in "${tools[@]}"; do
      d=$tmp/out-$t
      rm -rf "$d"
      n0=$(wc -l <"$log")
      first[$t]+="$(run "$t" "$scheme" "$d") "
      c=$(conns "$n0")
      [ "$c" -gt "${nconn[$t]}" ] && nconn[$t]=$c
      n0=$(wc -l <"$log")
      again[$t]+="$(run "$t" "$scheme" "$d") "
      b=$(file_bytes "$n0")
      [ "$b" -gt "${rebytes[$t]}" ] && rebytes[$t]=$b
    done
  done
  rf=$(echo "${first[rclone]:-}" | tr ' ' '\n' | grep . | median || true)
  ra=$(echo "${again[rclone]:-}" | tr ' ' '\n' | grep . | median || true)
  printf '%s:\n  %-9s %12s %8s %12s %8s %6s %14s\n' "$scheme" tool "first s" "/rclone" "rerun s" "/rclone" conns "rerun bytes"
  for t in "${tools[@]}"; do
    f=$(echo "${first[$t]}" | tr ' ' '\n' | grep . | median)
    a=$(echo "${again[$t]}" | tr ' ' '\n' | grep . | median)
    fr=$( [ -n "$rf" ] && awk -v x="$f" -v y="$rf" 'BEGIN {printf "%.2fx", x / y}' || echo -)
    ar=$( [ -n "$ra" ] && awk -v x="$a" -v y="$ra" 'BEGIN {printf "%.2fx", x / y}' || echo -)
    printf '  %-9s %12s %8s %12s %8s %6s %14s\n' "$t" "$f" "$fr" "$a" "$ar" "${nconn[$t]}" "${rebytes[$t]}"
  done
  unset first again nconn rebytes
done
diff -r -x '.*' "$tmp/tree" "$tmp/out-kpaspnet" >/dev/null && echo "kpaspnet's mirror: byte for byte the tree"

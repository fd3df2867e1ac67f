#!/usr/bin/env bash
# bigpages.sh - save each listing server's page of a 10 000-file folder, for the reader benchmarks.
# Usage: bigpages.sh OUTDIR [VARIANT...]   (every serve.sh variant but nginx-auth/-redirect by default)
#
# Builds a private tree (mktree.py --big 10000) in a temporary folder, starts the variants in parallel on
# free ports (state under that folder, each stopped by its pid), and writes per variant
#   OUTDIR/<variant>.html      the body of /big10000/
#   OUTDIR/<variant>.headers   its response headers
#   OUTDIR/<variant>.url       the page URL (to parse against)
# A variant whose programs are missing is left out with a message. Nothing of it is committed: the pages
# are 1-5 MB each; bench/CMakeLists.txt's `bench_pages` target runs this into <build>/bench-pages, where
# server_pages_bench reads them.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=${1:?usage: bigpages.sh OUTDIR [VARIANT...]}; shift
N=10000
PYTHON=$(command -v /usr/bin/python3 || command -v python3)
if [[ $# -eq 0 ]]; then
  mapfile -t all < <("$HERE/serve.sh" list | awk '{print $1}')
  set --
  for v in "${all[@]}"; do [[ $v == nginx-auth || $v == nginx-redirect ]] || set -- "$@" "$v"; done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kp-bigpages-XXXXXX")
chmod 755 "$work"   # the servers' workers run as nobody
export SERVE_ROOT=$work/tree SERVE_RUN=$work/run SERVE_TZ=UTC
cleanup() {
  "$HERE/serve.sh" status | awk '$2 == "running" {print $1}' | xargs -r -n1 -P8 "$HERE/serve.sh" stop >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
"$PYTHON" "$HERE/mktree.py" "$SERVE_ROOT" --big "$N" >/dev/null
mkdir -p "$OUT" "$SERVE_RUN"

free_port() { "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

save() { # variant
  local v=$1 msg
  if ! msg=$("$HERE/serve.sh" check "$v"); then echo "skipped $v: $msg"; return 0; fi
  local try
  for try in 1 2 3; do
    "$HERE/serve.sh" start "$v" --port "$(free_port)" >"$work/$v.start.log" 2>&1 && break
    grep -q 'already in use' "$work/$v.start.log" || { echo "failed $v: $(tail -n 3 "$work/$v.start.log")"; return 0; }
  done
  local url; url="$("$HERE/serve.sh" url "$v")big$N/"
  curl -sS -g --noproxy '*' -m 120 -D "$OUT/$v.headers" -o "$OUT/$v.html" "$url"
  echo "$url" >"$OUT/$v.url"
  "$HERE/serve.sh" stop "$v" >/dev/null
  echo "saved $v: $(stat -c %s "$OUT/$v.html") bytes"
}

for v in "$@"; do save "$v" & done
wait

#!/usr/bin/env bash
# parse_once.sh - one-shot parse cost: a 100 000-entry nginx page and a 75 000-entry Apache table page
# (generated in the markup of the real servers), each parsed once in a fresh process ROUNDS times;
# prints the median milliseconds and page faults of the parse.
# Usage: bench/parse_once.sh [BUILD_DIR] [ROUNDS]   (a build with -DKPASPNET_BENCH=ON)
# The one-CPU roads: `taskset -c 0 bench/parse_once.sh` against `KPASPNET_THREADS=1 taskset -c 0 ...`.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-9}
run=$build/bench/parse_once
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
python3 - "$d" <<'PY'
import sys, time
d = sys.argv[1]
base = 1262304000
def rows(n):
    for i in range(n):
        yield "file_%06d.mp3" % i, i % 5000, time.gmtime(base + i * 61)
with open(d + "/nginx.html", "w") as f:
    f.write('<html>\r\n<head><title>Index of /big/</title></head>\r\n<body>\r\n'
            '<h1>Index of /big/</h1><hr><pre><a href="../">../</a>\r\n')
    for name, size, t in rows(100000):
        f.write('<a href="%s">%s</a>%s %s %19d\r\n' % (name, name, " " * (50 - len(name)),
                time.strftime("%d-%b-%Y %H:%M", t), size))
    f.write('</pre><hr></body>\r\n</html>\r\n')
with open(d + "/apache.html", "w") as f:
    f.write('<!DOCTYPE HTML PUBLIC "-//W3C//DTD HTML 4.01//EN" "http://www.w3.org/TR/html4/strict.dtd">\n'
            '<html>\n <head>\n  <title>Index of /big</title>\n </head>\n <body>\n<h1>Index of /big</h1>\n'
            '  <table>\n   <tr><th valign="top"><img src="/icons/blank.gif" alt="[ICO]"></th><th>'
            '<a href="?C=N;O=D">Name</a></th><th><a href="?C=M;O=A">Last modified</a></th>'
            '<th><a href="?C=S;O=A">Size</a></th><th><a href="?C=D;O=A">Description</a></th></tr>\n'
            '   <tr><th colspan="5"><hr></th></tr>\n')
    for name, size, t in rows(75000):
        f.write('<tr><td valign="top"><img src="/icons/sound2.gif" alt="[SND]"></td><td><a href="%s">%s</a>'
                '</td><td align="right">%s  </td><td align="right">%4d</td><td>&nbsp;</td></tr>\n'
                % (name, name, time.strftime("%Y-%m-%d %H:%M", t), size % 973))
    f.write('   <tr><th colspan="5"><hr></th></tr>\n</table>\n</body></html>\n')
PY
printf '%-8s %10s %10s %8s\n' page entries 'parse ms' faults
for p in nginx apache; do
  for _ in $(seq "$rounds"); do "$run" "$d/$p.html" "http://127.0.0.1/big/"; done >"$d/$p.out"
  ms=$(cut -d' ' -f1 "$d/$p.out" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  fl=$(cut -d' ' -f3 "$d/$p.out" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  printf '%-8s %10s %10.2f %8s\n' "$p" "$(head -1 "$d/$p.out" | cut -d' ' -f2)" "$ms" "$fl"
done

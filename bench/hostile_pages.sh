#!/usr/bin/env bash
# hostile_pages.sh - parse time per MB of pages built to defeat a linear parse, from 1 MB to 16 MB, beside
# a plain nginx page of the same size: rows followed by a comment with no line break inside pre, rows
# followed by links with no line break, and a page of one line of links. Each page is parsed once in a
# fresh process ROUNDS times; prints the median milliseconds, milliseconds per MB and the ratio to the
# plain page. A linear parse keeps every column of ms/MB flat as the pages grow.
# Usage: bench/hostile_pages.sh [BUILD_DIR] [ROUNDS]   (a build with -DKPASPNET_BENCH=ON)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
rounds=${2:-5}
run=$build/bench/parse_once
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
python3 - "$d" <<'PY'
import sys
d = sys.argv[1]
head = ('<html>\r\n<head><title>Index of /big/</title></head>\r\n<body>\r\n'
        '<h1>Index of /big/</h1><hr><pre><a href="../">../</a>\r\n')
end = '</pre><hr></body>\r\n</html>\r\n'
def rows(n):
    return "".join('<a href="f%07d.mp3">f%07d.mp3</a>%s 15-Jan-2024 10:30 %19d\r\n'
                   % (i, i, " " * 38, i % 5000) for i in range(n))
row = len(rows(1))
for mb in (1, 2, 4, 8, 16):
    size = mb * 1000000 - 4096 if mb < 16 else 16 * 1048576 - 4096
    pages = {
        "plain": head + rows(size // row) + end,
        "comment": head + rows(10000) + "<!--" + "x" * (size - 10000 * row) + "-->" + end,
        "links": head + rows(10000) + '<a href="l">l</a> ' * ((size - 10000 * row) // 18) + end,
        "one-line": head + '<a href="l">l</a> ' * (size // 18) + end,
    }
    for kind, text in pages.items():
        with open("%s/%s-%02d.html" % (d, kind, mb), "w") as f:
            f.write(text)
PY
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
printf '%-4s %-9s %10s %8s %12s\n' MB page 'parse ms' 'ms/MB' 'vs plain'
for mb in 01 02 04 08 16; do
  plain=
  for kind in plain comment links one-line; do
    f=$d/$kind-$mb.html
    for _ in $(seq "$rounds"); do "$run" "$f" "http://127.0.0.1/big/" || true; done >"$d/out"
    ms=$(cut -d' ' -f1 "$d/out" | median)
    bytes=$(stat -c %s "$f")
    [ -n "$plain" ] || plain=$ms
    awk -v mb="$mb" -v k="$kind" -v ms="$ms" -v b="$bytes" -v p="$plain" \
      'BEGIN { printf "%-4d %-9s %10.2f %8.2f %11.2fx\n", mb, k, ms, ms / (b / 1e6), ms / p }'
  done
done

#!/usr/bin/env bash
# general_alone.sh - the general reader alone on the saved pages of the servers that have readers of their
# own: per variant (tests/fixtures/pages/<variant>/), whether every page comes out exact and the share of
# names right, beside what each server's own reader gives.
# Usage: bench/general_alone.sh [BUILD_DIR] [GENERAL_BUILD_DIR]
#   BUILD_DIR (default build/) is configured with -DKPASPNET_BENCH=ON; GENERAL_BUILD_DIR (default
#   build-general/) also with -DKPASPNET_GENERAL_ONLY=ON, which skips every reader but the general one.
# A page is exact when it gives the same answer (its return code; with rows, the same set of names) and
# every row has the folder flag of the server's reader, and a size and a time equal to what that reader
# gives or to the tree's truth (tests/fixtures/pages/tree.truth.json). Names right: the rows of the
# server's reader that the general reader also gives, by name, over all that variant's pages.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
ref=${1:-$src/build}
gen=${2:-$src/build-general}
pages=$src/tests/fixtures/pages

cmake -S "$src" -B "$ref" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKPASPNET_BENCH=ON >/dev/null
cmake -S "$src" -B "$gen" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKPASPNET_BENCH=ON -DKPASPNET_GENERAL_ONLY=ON \
  -DKPASPNET_TESTS=OFF -DKPASPNET_TOOLS=OFF -DKPASPNET_EXAMPLES=OFF >/dev/null
cmake --build "$ref" --target page_entries >/dev/null
cmake --build "$gen" --target page_entries >/dev/null

d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
dirs=()
for v in "$pages"/*/; do
  [ -f "$v/urls.txt" ] && dirs+=("${v%/}")
done
"$ref/bench/page_entries" "${dirs[@]}" >"$d/ref.tsv"
"$gen/bench/page_entries" "${dirs[@]}" >"$d/gen.tsv"

python3 - "$d/ref.tsv" "$d/gen.tsv" "$pages/tree.truth.json" "${MISSES:-0}" <<'PY'
import json, sys
from collections import OrderedDict

def load(path):
    pages = OrderedDict()
    for line in open(path, encoding="utf-8", errors="surrogateescape"):
        f = line.rstrip("\n").split("\t")
        key = (f[1], f[2])
        if f[0] == "P":
            pages[key] = {"rc": int(f[3]), "dialect": int(f[4]), "rows": OrderedDict()}
        else:
            pages[key]["rows"][f[3]] = (int(f[4]), int(f[5]), int(f[6]))
    return pages

ref, gen = load(sys.argv[1]), load(sys.argv[2])
truth = json.load(open(sys.argv[3]))["folders"]
show_misses = sys.argv[4] == "1"
# The saved page -> the folder of the tree it lists (the pages that are no listing have none).
folders = {"root": "/", "tricky": "/tricky/", "tricky-dir": "/tricky/Müller & Söhne #1/", "sizes": "/sizes/",
           "dates": "/dates/", "nested3": "/nested/level1/level2/level3/", "empty-dir": "/empty-dir/",
           "new-followed": "/tricky/", "port2-followed": "/dates/"}

def truth_of(page, name):
    for e in truth.get(folders.get(page, ""), []):
        if e["name"] == name:
            return e
    return None

variants = OrderedDict()
for (v, page), r in ref.items():
    g = gen[(v, page)]
    s = variants.setdefault(v, {"pages": 0, "exact": 0, "names": 0, "right": 0, "extra": 0, "misses": []})
    s["pages"] += 1
    s["names"] += len(r["rows"])
    s["right"] += sum(1 for n in r["rows"] if n in g["rows"])
    s["extra"] += sum(1 for n in g["rows"] if n not in r["rows"])
    miss = []
    if r["rc"] != g["rc"]:
        miss.append("return code %d, its reader %d" % (g["rc"], r["rc"]))
    for n, (d, size, ms) in r["rows"].items():
        if n not in g["rows"]:
            miss.append("%r: missing" % n)
            continue
        gd, gs, gm = g["rows"][n]
        t = truth_of(page, n)
        ok_size = gs == size or (t is not None and not t["is_dir"] and gs == t["size"])
        ok_time = gm == ms or (t is not None and gm == t["mtime"] * 1000)
        if gd != d or not ok_size or not ok_time:
            miss.append("%r: dir %d size %d ms %d, its reader dir %d size %d ms %d" % (n, gd, gs, gm, d, size, ms))
    for n in g["rows"]:
        if n not in r["rows"]:
            miss.append("%r: not in the folder" % n)
    if not miss:
        s["exact"] += 1
    s["misses"] += ["%s/%s: %s" % (v, page, m) for m in miss]

print("%-26s %6s %6s %8s %7s %6s" % ("variant", "pages", "exact", "names", "right", "extra"))
tot = dict(v=0, exact=0, names=0, right=0)
for v, s in variants.items():
    share = 100.0 * s["right"] / s["names"] if s["names"] else 100.0
    ok = s["exact"] == s["pages"]
    print("%-26s %6d %6d %8d %6.1f%% %6d  %s" % (v, s["pages"], s["exact"], s["names"], share, s["extra"],
                                               "exact" if ok else "not exact"))
    tot["v"] += ok
    tot["names"] += s["names"]
    tot["right"] += s["right"]
print("variants exact: %d of %d; names right: %d of %d (%.1f%%)" % (
    tot["v"], len(variants), tot["right"], tot["names"], 100.0 * tot["right"] / max(tot["names"], 1)))
if show_misses:
    for s in variants.values():
        for m in s["misses"]:
            print("MISS " + m)
PY

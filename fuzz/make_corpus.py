#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the saved listing pages in tests/fixtures.

Usage: make_corpus.py OUTDIR   -> OUTDIR/parse, OUTDIR/pages, OUTDIR/resolve, OUTDIR/values
"""
import hashlib
import html
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIX = os.path.join(HERE, "..", "tests", "fixtures")
ASPNET_URL = "http://127.0.0.1:5000/media/%C3%9Cn%C3%AF%20%26%20co/"


def put(d, data):
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, hashlib.sha1(data).hexdigest()[:16]), "wb") as f:
        f.write(data)


def parse_seed(url, page):
    u = url.encode()
    # header: embedded URL, default limits
    return bytes([0x80, 0, 0, 0, 0, len(u)]) + u + page


def pages():
    """(page URL, page bytes) for every saved page."""
    root = os.path.join(FIX, "pages")
    for variant in sorted(os.listdir(root)):
        d = os.path.join(root, variant)
        if not os.path.isdir(d):  # the tree's truth sits beside the variants
            continue
        urls = {}
        with open(os.path.join(d, "urls.txt")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    urls[parts[0]] = parts[1]
        for name in sorted(os.listdir(d)):
            if name.endswith(".html"):
                url = urls.get(name[:-5], "http://127.0.0.1/")
                with open(os.path.join(d, name), "rb") as f:
                    yield url, f.read()
    for sub, url in (("aspnet", ASPNET_URL), ("other", "http://127.0.0.1:8000/music/")):
        d = os.path.join(FIX, sub)
        for name in sorted(os.listdir(d)):
            if name.endswith(".html"):
                with open(os.path.join(d, name), "rb") as f:
                    yield url, f.read()


def main():
    out = sys.argv[1]
    hrefs = set()
    texts = set()
    for url, page in pages():
        if len(url) < 256:
            put(os.path.join(out, "parse"), parse_seed(url, page))
        for m in re.finditer(rb'href="([^"]*)"', page):
            hrefs.add((url.encode(), m.group(1)))
        # cell and line texts that hold dates and sizes
        for m in re.finditer(rb'<td[^>]*>([^<]{1,80})</td>', page):
            texts.add(html.unescape(m.group(1).decode("utf-8", "replace")).encode())
        for m in re.finditer(rb'</a>\s+([^\r\n<]{1,80})', page):
            texts.add(m.group(1))
    for base, ref in sorted(hrefs)[:400]:
        put(os.path.join(out, "resolve"), b"\0" + base + b"\0" + html.unescape(ref.decode("utf-8", "replace")).encode())
    for i, t in enumerate(sorted(texts)[:400]):
        put(os.path.join(out, "values"), bytes([i % 5]) + t.strip())
    # recipes of large pages: rows, a frame, copies of a snippet (fuzz_pages.cpp)
    for frame in range(8):
        for snip in (b"<!--x", b"x", b'<a href="l">l</a>', b'<a title="', b"<", b"<tr><td>", b"\n<a "):
            put(os.path.join(out, "pages"), bytes([0, 200, frame, 16, frame & 1]) + snip)
    for words in (t.split() for t in sorted(texts)[:400]):
        for w in words:
            put(os.path.join(out, "values"), b"\0" + w)


if __name__ == "__main__":
    main()

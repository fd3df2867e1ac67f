#!/usr/bin/env python3
"""testserver.py - a small HTTP(S) server on 127.0.0.1 whose answers the transport tests control.

Usage: testserver.py --port-file FILE [--tls CERT KEY] [--idle-close MS]

--idle-close MS closes a kept-alive connection that stays idle for MS milliseconds.

Binds a free port on 127.0.0.1, writes the port number to FILE once it listens, serves until it is
terminated (SIGTERM) or its parent process ends. Every method is accepted; HEAD sends the headers of
the GET answer only.

Paths:
  /status/N          status N, small text body
  /chain/N           N > 0: 302 to /chain/N-1 (relative Location); N = 0: 200 "end of chain"
  /moved             301 with Location /chain/0 and a small body
  /goto?URL          302 with Location URL (the query, taken as it is)
  /uiredir/PORT/REST 302 with Location http://evil:pw@127.0.0.1:PORT/REST: a target with userinfo
  /longheader/N      200 with one header line "X-Long: " and N bytes
  /range/MODE        a 700-byte resource; MODE is
                       206cr    206 with Content-Range bytes A-B/700 for a Range request, else 200
                       206nocr  206 without Content-Range, the first byte
                       ignore   200 with the whole resource (Range ignored)
                       416      416 with Content-Range bytes */700, no body
  /echo              200, JSON body {method, path, headers: [[name, value]...], body, conn}; conn numbers
                     the connection the request came on (1, 2, ... in the order they were accepted)
  /auth              401 with a Basic challenge without an Authorization header, else /echo's answer
  /conns             200, the number of connections accepted so far (this one included) as text
  /hangup            /echo's answer, then the connection is closed without a "Connection: close"
  /dir/              a small folder page in nginx's autoindex form (three files, one folder)
  /big/N             N bytes (Content-Length set), a repeating pattern without NUL bytes
  /gzip              "hello gzip " * 1000, gzip-encoded when Accept-Encoding names gzip
  /bomb              gzip-encoded stream of "A" that inflates to 4 GiB (no Content-Length)
  /trickle[/MS]      Content-Length 1000, then one byte every MS milliseconds (default 1000)
  /headers           raw header lines with odd blanks (see HEADER_LINES)
  /interim           a 100 interim response with its own header, then the 200
  /versions/MODE/NAME  a 700-byte file that a download can be interrupted in: the first GET of a path is
                     cut after 300 bytes (the connection closed), and MODE says what later ones see:
                       stable             the same file; Range and If-Range honoured
                       norange            the same file; Range ignored (always 200)
                       changes            a new version on every GET (ETag and Last-Modified change;
                                          bytes 290-309 are the same in every version, the rest not);
                                          Range and If-Range honoured
                       changes-lm         as changes, with Last-Modified only
                       changes-noifrange  as changes, Range honoured but If-Range ignored
                       changes-none       as changes, without ETag or Last-Modified
  /answers/MODE/NAME the statuses /versions/MODE/NAME answered so far, space-separated
  /busy/K/...        a small nginx-style listing tree (folders a/ and b/, two files each) whose every
                     page answers 429 (no Retry-After) to its first K requests
  /nosize/          an nginx-style page of two files without sizes: ok.bin (the 700-byte resource,
                     with Last-Modified) and gone.bin (404)
  /nosizeauth/       the same, every answer 401 without "Authorization: Basic" for alice:s3cret
  /busyra/K/...      the same tree, whose 429s say "Retry-After: 1"; a page asked for again sooner
                     than that answers 400 "came back before its Retry-After"
"""
import argparse
import gzip
import json
import os
import socket
import ssl
import sys
import threading
import time
import zlib
from email.utils import formatdate
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from parentwatch import end_with_parent

RESOURCE = (b"0123456789" * 70)  # 700 bytes
GZIP_TEXT = b"hello gzip " * 1000
CONNS = [0]
CONNS_LOCK = threading.Lock()
DIR_PAGE = b"""<html>
<head><title>Index of /dir/</title></head>
<body>
<h1>Index of /dir/</h1><hr><pre><a href="../">../</a>
<a href="sub/">sub/</a>                                               02-Feb-2020 02:02       -
<a href="a.mp3">a.mp3</a>                                              01-Jan-2020 01:01    1234
<a href="b%20c.txt">b c.txt</a>                                            03-Mar-2021 03:03      56
<a href="d.flac">d.flac</a>                                             04-Apr-2022 04:04  789012
</pre><hr></body>
</html>
"""
HEADER_LINES = [
    b"Accept-Ranges:   bytes  ",
    b"X-Inner: a  b   c",
    b"X-Tight:value",
    b"X-Tab:\t tabbed \t",
    b"x-lower-Case: kept",
]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "testserver/1"

    def log_message(self, fmt, *args):  # keep the test output clean
        pass

    def setup(self):
        with CONNS_LOCK:
            CONNS[0] += 1
            self.conn = CONNS[0]
        super().setup()

    # --- plumbing -------------------------------------------------------------------------------
    def body_in(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def raw(self, data):
        try:
            self.wfile.write(data)
            self.wfile.flush()
            return True
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True
            return False

    def answer(self, code, body=b"", headers=(), length=True):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if code in (204, 304):  # no body by definition: bytes sent anyway would spoil a kept-alive connection
            body = b""
            length = False
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.raw(body)

    # --- dispatch -------------------------------------------------------------------------------
    def handle_any(self):
        path = self.path.split("?", 1)[0]
        parts = path.strip("/").split("/")
        name = parts[0]
        arg = parts[1] if len(parts) > 1 else ""
        fn = getattr(self, "p_" + name, None)
        if fn is None:
            self.answer(404, b"no such test path\n", [("Content-Type", "text/plain")])
            return
        fn(arg)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = handle_any

    def __getattr__(self, name):  # any other method token
        if name.startswith("do_"):
            return self.handle_any
        raise AttributeError(name)

    # --- paths ----------------------------------------------------------------------------------
    def p_status(self, arg):
        code = int(arg)
        self.answer(code, ("status %d\n" % code).encode(), [("Content-Type", "text/plain")])

    def p_chain(self, arg):
        n = int(arg)
        if n > 0:
            self.answer(302, b"moving on\n", [("Location", "../chain/%d" % (n - 1))])
        else:
            self.answer(200, b"end of chain\n", [("Content-Type", "text/plain")])

    def p_moved(self, arg):
        self.answer(301, b"<html>moved</html>\n", [("Location", "/chain/0")])

    def p_goto(self, arg):
        self.answer(302, b"elsewhere\n", [("Location", self.path.split("?", 1)[1])])

    def p_uiredir(self, arg):
        rest = self.path.split("/", 3)[3] if self.path.count("/") >= 3 else ""
        self.answer(302, b"elsewhere\n", [("Location", "http://evil:pw@127.0.0.1:%d/%s" % (int(arg), rest))])

    def p_longheader(self, arg):
        self.answer(200, b"ok", [("X-Long", "a" * int(arg))])

    def p_range(self, mode):
        rng = self.headers.get("Range")
        if mode == "206cr" and rng and rng.startswith("bytes="):
            a, _, b = rng[6:].partition("-")
            a = int(a)
            b = min(int(b) if b else len(RESOURCE) - 1, len(RESOURCE) - 1)
            self.answer(206, RESOURCE[a:b + 1], [("Content-Range", "bytes %d-%d/%d" % (a, b, len(RESOURCE))),
                                                 ("Accept-Ranges", "bytes")])
        elif mode == "206nocr":
            self.answer(206, RESOURCE[:1])
        elif mode == "416":
            self.answer(416, b"", [("Content-Range", "bytes */%d" % len(RESOURCE))])
        else:
            self.answer(200, RESOURCE, [("Content-Type", "application/octet-stream")])

    def p_echo(self, arg):
        body = self.body_in()
        doc = {"method": self.command, "path": self.path,
               "headers": [[k, v] for k, v in self.headers.items()],
               "body": body.decode("latin-1"), "conn": self.conn}
        self.answer(200, json.dumps(doc).encode(), [("Content-Type", "application/json")])

    busy_counts = {}
    busy_lock = threading.Lock()

    busy_until = {}  # path -> when its Retry-After ends (busyra)

    def p_busy(self, arg, retry_after=None):
        k = int(arg)
        now = time.monotonic()
        with Handler.busy_lock:
            n = Handler.busy_counts.get(self.path, 0)
            Handler.busy_counts[self.path] = n + 1
            early = now < Handler.busy_until.get(self.path, 0)
            if n < k and retry_after:
                Handler.busy_until[self.path] = now + retry_after
        if early:
            self.answer(400, b"came back before its Retry-After\n", [("Content-Type", "text/plain")])
            return
        if n < k:
            extra = [("Retry-After", str(retry_after))] if retry_after else []
            self.answer(429, b"slow down\n", [("Content-Type", "text/plain")] + extra)
            return
        rest = self.path.split("/", 3)[3] if self.path.count("/") >= 3 else ""
        names = ["a/", "b/", "top.txt"] if rest == "" else ["one.bin", "two.bin"] if rest in ("a/", "b/") else None
        if names is None:
            self.answer(404, b"no such folder\n", [("Content-Type", "text/plain")])
            return
        rows = "".join('<a href="%s">%s</a>%s 15-Jan-2024 10:30 %20s\r\n' % (n, n, " " * 20, "-" if n.endswith("/") else "7")
                       for n in names)
        page = ("<html><head><title>Index of %s</title></head><body><h1>Index of %s</h1><hr><pre>"
                '<a href="../">../</a>\r\n%s</pre><hr></body></html>\r\n') % (self.path, self.path, rows)
        self.answer(200, page.encode(), [("Content-Type", "text/html")])

    def p_nosizeauth(self, arg):
        if self.headers.get("Authorization") != "Basic YWxpY2U6czNjcmV0":
            self.answer(401, b"who are you\n", [("WWW-Authenticate", 'Basic realm="kp"')])
            return
        self.p_nosize(arg, "/nosizeauth/")

    def p_nosize(self, arg, folder="/nosize/"):
        if arg == "":
            rows = "".join('<a href="%s">%s</a>%s 15-Jan-2024 10:30 %20s\r\n' % (n, n, " " * 20, "-")
                           for n in ("gone.bin", "ok.bin"))
            page = ("<html><head><title>Index of %s</title></head><body><h1>Index of %s</h1><hr><pre>"
                    '<a href="../">../</a>\r\n%s</pre><hr></body></html>\r\n') % (folder, folder, rows)
            self.answer(200, page.encode(), [("Content-Type", "text/html")])
        elif arg == "ok.bin":
            self.answer(200, RESOURCE, [("Content-Type", "application/octet-stream"),
                                        ("Last-Modified", formatdate(1705314600, usegmt=True))])
        else:
            self.answer(404, b"no such file\n", [("Content-Type", "text/plain")])

    def p_busyra(self, arg):
        self.p_busy(arg, 1)

    versions = {}  # path -> [GETs so far, statuses answered]
    versions_lock = threading.Lock()

    def p_versions(self, mode):
        with Handler.versions_lock:
            seen = Handler.versions.setdefault(self.path, [0, []])
            n = seen[0]
            if self.command == "GET":
                seen[0] += 1
        k = n if mode.startswith("changes") else 0
        digit = str(k % 10).encode()
        body = digit * 290 + b"=" * 20 + digit * 390
        headers = [("Accept-Ranges", "none" if mode == "norange" else "bytes")]
        etag, modified = '"v%d"' % k, formatdate(1577836800 + 3600 * k, usegmt=True)
        if mode not in ("changes-lm", "changes-none"):
            headers.append(("ETag", etag))
        if mode != "changes-none":
            headers.append(("Last-Modified", modified))
        rng, cond = self.headers.get("Range"), self.headers.get("If-Range")
        ranged = rng is not None and rng.startswith("bytes=") and mode != "norange"
        if ranged and cond is not None and mode != "changes-noifrange":
            ranged = cond in (etag, modified)
        code = 200
        if ranged:
            a, _, b = rng[6:].partition("-")
            a, b = int(a), min(int(b) if b else len(body) - 1, len(body) - 1)
            if a >= len(body):
                code, body = 416, b""
                headers.append(("Content-Range", "bytes */700"))
            else:
                code, body = 206, body[a:b + 1]
                headers.append(("Content-Range", "bytes %d-%d/700" % (a, b)))
        with Handler.versions_lock:
            seen[1].append(str(code))
        if n == 0 and self.command == "GET":  # the interrupted first attempt
            self.send_response(200)
            for h in headers:
                self.send_header(*h)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.raw(body[:300])
            self.close_connection = True
            return
        self.answer(code, body, headers)

    def p_answers(self, mode):
        with Handler.versions_lock:
            seen = Handler.versions.get(self.path.replace("/answers/", "/versions/", 1), [0, []])
            text = " ".join(seen[1])
        self.answer(200, text.encode(), [("Content-Type", "text/plain")])

    def p_auth(self, arg):
        if self.headers.get("Authorization") is None:
            self.body_in()
            self.answer(401, b"who are you\n", [("WWW-Authenticate", 'Basic realm="t"')])
        else:
            self.p_echo(arg)

    def p_conns(self, arg):
        with CONNS_LOCK:
            n = CONNS[0]
        self.answer(200, b"%d\n" % n, [("Content-Type", "text/plain")])

    def p_hangup(self, arg):
        self.p_echo(arg)
        self.close_connection = True

    def p_dir(self, arg):
        self.answer(200, DIR_PAGE, [("Content-Type", "text/html")])

    def p_big(self, arg):
        n = int(arg)
        self.send_response(200)
        self.send_header("Content-Length", str(n))
        self.send_header("Content-Type", "application/octet-stream")
        self.end_headers()
        if self.command == "HEAD":
            return
        chunk = b"abcdefghijklmnopqrstuvwxyz012345" * 2048  # 64 KiB, no NUL byte: strlen() measures it
        left = n
        while left > 0:
            k = min(left, len(chunk))
            if not self.raw(chunk[:k]):
                return
            left -= k

    def p_gzip(self, arg):
        if "gzip" in (self.headers.get("Accept-Encoding") or ""):
            self.answer(200, gzip.compress(GZIP_TEXT), [("Content-Encoding", "gzip"), ("Content-Type", "text/plain")])
        else:
            self.answer(200, GZIP_TEXT, [("Content-Type", "text/plain")])

    def p_bomb(self, arg):
        self.send_response(200)
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Type", "text/html")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command == "HEAD":
            return
        # gzip header, then deflate output produced as it is sent: 4 GiB of "A", about 4 MB on the wire.
        if not self.raw(b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"):
            return
        comp = zlib.compressobj(9, zlib.DEFLATED, -15)
        unit = b"A" * (1 << 20)
        crc = 0
        for _ in range(4096):
            out = comp.compress(unit)
            crc = zlib.crc32(unit, crc)
            if out and not self.raw(out):
                return
        tail = comp.flush() + (crc & 0xFFFFFFFF).to_bytes(4, "little") + ((4096 << 20) & 0xFFFFFFFF).to_bytes(4, "little")
        self.raw(tail)

    def p_trickle(self, arg):
        gap = (int(arg) if arg else 1000) / 1000.0
        self.send_response(200)
        self.send_header("Content-Length", "1000")
        self.end_headers()
        for _ in range(1000):
            if not self.raw(b"x"):
                return
            time.sleep(gap)

    def p_headers(self, arg):
        lines = [b"HTTP/1.1 200 OK"] + HEADER_LINES + [b"Content-Length: 2", b"", b""]
        self.raw(b"\r\n".join(lines) + (b"" if self.command == "HEAD" else b"ok"))

    def p_interim(self, arg):
        self.raw(b"HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n")
        body = b"" if self.command == "HEAD" else b"ok"
        self.raw(b"HTTP/1.1 200 OK\r\nX-Final: 1\r\nContent-Length: 2\r\n\r\n" + body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64  # the tests open many connections at once
    allow_reuse_address = True



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    ap.add_argument("--idle-close", type=int, metavar="MS")
    a = ap.parse_args()
    if a.idle_close:
        Handler.timeout = a.idle_close / 1000.0  # the wait for the next request times out and ends it
    srv = Server(("127.0.0.1", 0), Handler)
    if a.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.server_address[1])
    os.rename(tmp, a.port_file)  # readers never see a half-written number
    end_with_parent()
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()

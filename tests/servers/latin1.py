#!/usr/bin/env python3
"""latin1.py - a file server on 127.0.0.1 whose listing pages are Latin-1: names are the bytes on disk,
and only the answer's header says how to read them ("Content-Type: text/html; charset=ISO-8859-1");
the page itself has no meta element and no markup of a known server.

Usage: latin1.py --root DIR --port-file FILE

Binds a free port on 127.0.0.1, writes the port number to FILE once it listens, serves DIR until it is
terminated or its parent process ends. A folder's page is a table of one row per entry: the href
percent-encodes the name's bytes (folders end in "/"), the link text is the name's bytes raw, then the
size in bytes ("-" for a folder). A file is served at the path of its bytes.
"""
import argparse
import http.server
import os
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    root = b""

    def log_message(self, *args):
        pass

    def do_GET(self):
        rel = urllib.parse.unquote_to_bytes(self.path.split("?", 1)[0])
        parts = [p for p in rel.split(b"/") if p]
        if any(p in (b".", b"..") for p in parts):
            return self.answer(404, b"text/plain", b"not here\n")
        path = os.path.join(self.root, *parts) if parts else self.root
        if os.path.isdir(path):
            if not rel.endswith(b"/"):
                return self.answer(404, b"text/plain", b"not here\n")
            return self.answer(200, b"text/html; charset=ISO-8859-1", self.page(path, rel))
        if os.path.isfile(path):
            with open(path, "rb") as f:
                return self.answer(200, b"application/octet-stream", f.read())
        self.answer(404, b"text/plain", b"not here\n")

    def page(self, path, rel):
        rows = [b'<tr><td><a href="../">Parent folder</a></td><td></td></tr>']
        for name in sorted(os.listdir(path)):
            full = os.path.join(path, name)
            folder = os.path.isdir(full)
            href = urllib.parse.quote_from_bytes(name) + ("/" if folder else "")
            size = b"-" if folder else str(os.path.getsize(full)).encode()
            text = name.replace(b"&", b"&amp;").replace(b"<", b"&lt;")
            rows.append(b'<tr><td><a href="%s">%s</a></td><td>%s</td></tr>' % (href.encode(), text, size))
        return (b"<html><head><title>Files in %s</title></head><body><table>\n%s\n</table></body></html>\n"
                % (rel, b"\n".join(rows)))

    def answer(self, status, ctype, body):
        self.send_response(status)
        self.send_header("Content-Type", ctype.decode())
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def watch_parent(ppid):
    # a test that dies without stopping the server must not leave it behind
    while os.getppid() == ppid:
        time.sleep(0.5)
    os._exit(0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--port-file", required=True)
    a = ap.parse_args()
    Handler.root = os.fsencode(a.root)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % srv.server_address[1])
    os.rename(tmp, a.port_file)
    threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())

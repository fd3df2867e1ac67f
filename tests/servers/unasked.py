#!/usr/bin/env python3
"""unasked.py - an HTTP/1.1 server on 127.0.0.1 that writes every answer twice: once when asked, and
once more, unasked, on the same kept connection a little later.

Usage: unasked.py --port-file FILE [--delay-ms MS]

Binds a free port on 127.0.0.1, writes the port number to FILE once it listens, serves until it is
terminated or its parent process ends. The second copy of an answer follows the first after MS milliseconds (default 50); 0 writes
both in one send. A client that takes such a connection for a clean one reads, for its next request,
the answer of the request before.

Paths (folders a, b and c, two files each, named after their folder: a1.txt, a2.txt, ...):
  /html/F/   the folder's page in nginx's autoindex HTML form
  /json/F/   the same folder in nginx's autoindex_format json form
  anything else: 404
"""
import argparse
import os
import socket
import sys
import threading
import time

from parentwatch import end_with_parent

FOLDERS = ("a", "b", "c")


def html_page(folder):
    rows = "".join(
        '<a href="%s%d.txt">%s%d.txt</a>%s01-Jan-2020 01:01%s%d\r\n' % (folder, i, folder, i, " " * 40, " " * 8, 100 + i)
        for i in (1, 2))
    return ("<html>\r\n<head><title>Index of /html/%s/</title></head>\r\n<body>\r\n<h1>Index of /html/%s/</h1>"
            '<hr><pre><a href="../">../</a>\r\n%s</pre><hr></body>\r\n</html>\r\n' % (folder, folder, rows)).encode()


def json_page(folder):
    rows = ",\n".join(
        '{ "name":"%s%d.txt", "type":"file", "mtime":"Wed, 01 Jan 2020 01:01:00 GMT", "size":%d }' % (folder, i, 100 + i)
        for i in (1, 2))
    return ("[\n%s\n]\n" % rows).encode()


def answer(path):
    parts = path.split("/")  # "", kind, folder, ""
    if len(parts) == 4 and parts[3] == "" and parts[2] in FOLDERS and parts[1] in ("html", "json"):
        kind, folder = parts[1], parts[2]
        body = html_page(folder) if kind == "html" else json_page(folder)
        ctype = "text/html" if kind == "html" else "application/json"
        status = "200 OK"
    else:
        body, ctype, status = b"not here\n", "text/plain", "404 Not Found"
    head = "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n" % (status, ctype, len(body))
    return head.encode() + body


def serve(conn, delay):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                got = conn.recv(65536)
                if not got:
                    return
                buf += got
            head, buf = buf.split(b"\r\n\r\n", 1)
            line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
            reply = answer(line[1] if len(line) > 1 else "/")
            if delay <= 0:
                conn.sendall(reply + reply)
                continue
            conn.sendall(reply)
            time.sleep(delay)
            conn.sendall(reply)
    except OSError:
        pass
    finally:
        conn.close()



def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--delay-ms", type=int, default=50)
    a = ap.parse_args()
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", 0))
    ls.listen(64)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % ls.getsockname()[1])
    os.rename(tmp, a.port_file)
    end_with_parent()
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn, a.delay_ms / 1000.0), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

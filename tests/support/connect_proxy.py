#!/usr/bin/env python3
"""A small forward proxy on 127.0.0.1 for the tests.

  connect_proxy.py --record FILE [--port PORT]

It listens on PORT, or on a free port when none is given; the port is the first line of
standard output. It serves CONNECT host:port (tunnels, as for
https URLs) and absolute-form requests (as for http URLs), for loopback destinations only, and
appends each request line to FILE as one JSON line: {"method": ..., "target": ...}.
"""

import json
import select
import socket
import socketserver
import sys
import threading
import urllib.parse

from parent_watch import exit_with_parent

LOOPBACK = {"127.0.0.1", "localhost", "::1", "[::1]"}
IDLE_SECONDS = 60

record_lock = threading.Lock()


def split_host_port(authority, default_port):
    if authority.startswith("["):
        host, _, rest = authority[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = authority.partition(":")
    return host, int(port or default_port)


def relay(a, b):
    """Copies bytes both ways until either side closes or nothing moves for a while."""
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], IDLE_SECONDS)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Handler(socketserver.StreamRequestHandler):
    # Unbuffered: nothing past the request head is taken from the socket before the relay.
    rbufsize = 0

    def record(self, method, target):
        with record_lock, open(self.server.record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps({"method": method, "target": target}) + "\n")

    def refuse(self, status):
        self.wfile.write(("HTTP/1.1 %s\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                          % status).encode())

    def handle(self):
        request_line = self.rfile.readline(65536).decode("latin-1").rstrip("\r\n")
        parts = request_line.split(" ")
        if len(parts) != 3:
            return self.refuse("400 Bad Request")
        method, target, version = parts
        header_lines = []
        while True:
            line = self.rfile.readline(65536)
            if line in (b"\r\n", b"\n", b""):
                break
            header_lines.append(line)
        self.record(method, target)

        if method == "CONNECT":
            host, port = split_host_port(target, 443)
        else:
            url = urllib.parse.urlsplit(target)
            if url.scheme != "http":
                return self.refuse("400 Bad Request")
            host, port = split_host_port(url.netloc, 80)
        if host not in LOOPBACK and not host.startswith("127."):
            return self.refuse("403 Forbidden")
        try:
            upstream = socket.create_connection((host.strip("[]"), port), timeout=10)
        except OSError:
            return self.refuse("502 Bad Gateway")
        with upstream:
            upstream.settimeout(None)
            if method == "CONNECT":
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            else:
                url = urllib.parse.urlsplit(target)
                origin = (url.path or "/") + ("?" + url.query if url.query else "")
                head = "%s %s %s\r\n" % (method, origin, version)
                upstream.sendall(head.encode("latin-1") + b"".join(header_lines) + b"\r\n")
            relay(self.connection, upstream)


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


def main():
    args = sys.argv[1:]
    if len(args) not in (2, 4) or args[0] != "--record" or (len(args) == 4 and args[2] != "--port"):
        sys.exit(__doc__)
    port = int(args[3]) if len(args) == 4 else 0
    exit_with_parent()
    server = Server(("127.0.0.1", port), Handler)
    server.record_file = sys.argv[2]
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Loopback stand-ins for a chat webhook, for the tests.

  webhook_server.py serve --record FILE [--mode MODE] [--cert PEM --key PEM]
      An HTTP/1.1 server on 127.0.0.1 (HTTPS with --cert and --key). Its port is the first line
      of standard output. Each request is appended to FILE as one JSON line (method, target,
      headers in arrival order, body) before it is answered. The answer is chosen by the first
      path segment when it names a mode (/status/400, /redirect/302?to=/x), else by --mode
      (default "ok"), written with colons: "status:400", "redirect:307:/next".

  webhook_server.py silent
      Accepts connections on 127.0.0.1 and never reads or writes: a peer that never answers,
      not even a TLS handshake. Its port is the first line of standard output.

  webhook_server.py make-certs DIR
      Writes into DIR, with openssl: a test certificate authority (ca.pem, ca.key); a server
      key (server.key) and three certificates for it: server.pem, signed by the test authority
      for 127.0.0.1, ::1 and localhost; untrusted.pem, for the same names but signed by an
      authority that nobody trusts (unknown-ca.pem); other-host.pem, signed by the test
      authority for the name other-host.invalid only.

Modes:
  ok                   200 "ok"
  status:CODE[:BODY]   CODE with BODY (400 "invalid_payload", 429 "rate_limited", ...)
  gzip                 200 with a gzip-encoded body "ok, unpacked"
  redirect:CODE[:TO]   CODE with Location TO (path form: /redirect/CODE?to=TO); no TO, no Location
  chain:N              302 to /chain/N-1, ..., /chain/0 answers 200
  loop                 302 to the same target, for ever
  hang                 reads the request and never answers
  slow-headers         sends the status line, then one header byte every half second
  close-mid-headers    sends part of the header block and closes
  close-mid-body       promises 100 bytes of body, sends 10 and closes
  huge-header          a header line of 2 MiB
  bad-status           a status line that is not HTTP
  big-body:N           200 with N bytes of body
  rate:PER_SECOND:BURST
                       200 "ok" within a rate of PER_SECOND messages a second with bursts of
                       BURST; over it 429 "rate_limited" with Retry-After: 1. Each record carries
                       the status answered ("answer").
  delay:SECONDS        records the request at once, then answers 200 "ok" after SECONDS: a
                       webhook that is slow to answer, for a test that acts during the exchange
  series:A,B,...       answers one after another, the last one for ever after; each item is a
                       status CODE, or CODE+SECONDS for a Retry-After header (429+1,200); an
                       item ending in +exit answers, then the server exits, so that every later
                       connection is refused (429+1+exit)
"""

import gzip
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from parent_watch import exit_with_parent

MODES = {
    "ok", "status", "gzip", "redirect", "chain", "loop", "hang", "slow-headers",
    "close-mid-headers", "close-mid-body", "huge-header", "bad-status", "big-body", "rate",
    "series", "delay",
}
DEFAULT_BODIES = {
    400: "invalid_payload", 403: "invalid_token", 404: "no_service", 410: "channel_is_archived",
    429: "rate_limited", 500: "rollup_error", 503: "service_unavailable",
}
# How long a server holds a connection that it never answers: longer than any test waits.
HOLD_SECONDS = 120

record_lock = threading.Lock()


def wait_for_peer_close(sock, seconds):
    """Waits until the peer closes the connection or the time runs out."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        readable, _, _ = select.select([sock], [], [], 0.5)
        if readable:
            try:
                if not sock.recv(4096):
                    return
            except (OSError, ssl.SSLError):
                return


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "webhook-stand-in"

    def version_string(self):
        return self.server_version

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body, answer=None):
        entry = {
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_length": len(body),
        }
        if answer is not None:
            entry["answer"] = answer
        with record_lock, open(self.server.record_file, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def handle_any(self):
        body = self.read_body()
        mode, *args = self.server.default_mode.split(":", 2)
        if mode in ("rate", "series"):
            status, retry_after, then_exit = self.server.next_answer(mode, args)
            self.record(body, status)
            headers = [("Retry-After", retry_after)] if retry_after is not None else []
            self.answer(status, DEFAULT_BODIES.get(status, "ok").encode(), headers)
            if then_exit:
                # Gone once it has answered: every later connection is refused.
                self.wfile.flush()
                self.server.socket.close()
                os._exit(0)
            return
        self.record(body)
        target = urllib.parse.urlsplit(self.path)
        segments = [s for s in target.path.split("/") if s]
        query = urllib.parse.parse_qs(target.query)
        if segments and segments[0] in MODES:
            mode, args = segments[0], segments[1:]
            if mode == "redirect" and "to" in query:
                args = args[:1] + [query["to"][0]]
        else:
            mode, *args = self.server.default_mode.split(":", 2)
        self.serve_mode(mode, args)

    do_GET = do_POST = do_PUT = do_HEAD = do_DELETE = do_PATCH = handle_any

    def serve_mode(self, mode, args):
        if mode == "ok":
            self.answer(200, b"ok")
        elif mode == "status":
            code = int(args[0])
            text = args[1] if len(args) > 1 else DEFAULT_BODIES.get(code, "status %d" % code)
            self.answer(code, text.encode())
        elif mode == "gzip":
            self.answer(200, gzip.compress(b"ok, unpacked"), [("Content-Encoding", "gzip")])
        elif mode == "redirect":
            code = int(args[0])
            headers = [("Location", args[1])] if len(args) > 1 else []
            self.answer(code, b"moved", headers)
        elif mode == "chain":
            left = int(args[0])
            if left <= 0:
                self.answer(200, b"end of chain")
            else:
                self.answer(302, b"", [("Location", "/chain/%d" % (left - 1))])
        elif mode == "loop":
            self.answer(302, b"", [("Location", self.path)])
        elif mode == "delay":
            time.sleep(float(args[0]))
            self.answer(200, b"ok")
        elif mode == "hang":
            self.wfile.flush()
            wait_for_peer_close(self.connection, HOLD_SECONDS)
            self.close_connection = True
        elif mode == "slow-headers":
            self.wfile.write(b"HTTP/1.1 200 OK\r\n")
            self.wfile.flush()
            end = time.monotonic() + HOLD_SECONDS
            try:
                while time.monotonic() < end:
                    self.wfile.write(b"X")
                    self.wfile.flush()
                    time.sleep(0.5)
            except OSError:
                pass
            self.close_connection = True
        elif mode == "close-mid-headers":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Ty")
        elif mode == "close-mid-body":
            self.raw(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
        elif mode == "huge-header":
            self.raw(b"HTTP/1.1 200 OK\r\nX-Huge: " + b"a" * (2 << 20) + b"\r\n"
                     b"Content-Length: 2\r\n\r\nok")
        elif mode == "bad-status":
            self.raw(b"this is not HTTP\r\n\r\n")
        elif mode == "big-body":
            self.answer(200, b"b" * int(args[0]))
        else:
            self.answer(500, ("unknown mode " + mode).encode())


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    answer_lock = threading.Lock()
    tokens = None
    refilled = 0.0
    answered = 0

    def next_answer(self, mode, args):
        """The status, and the Retry-After value or None, for the next request in `mode`."""
        with self.answer_lock:
            if mode == "rate":
                per_second, burst = float(args[0]), float(args[1])
                now = time.monotonic()
                if self.tokens is None:
                    self.tokens, self.refilled = burst, now
                self.tokens = min(burst, self.tokens + (now - self.refilled) * per_second)
                self.refilled = now
                if self.tokens >= 1:
                    self.tokens -= 1
                    return 200, None, False
                return 429, "1", False
            items = ":".join(args).split(",")
            item = items[min(self.answered, len(items) - 1)]
            self.answered += 1
            then_exit = item.endswith("+exit")
            if then_exit:
                item = item[: -len("+exit")]
            code, _, retry_after = item.partition("+")
            return int(code), (retry_after or None), then_exit

    def handle_error(self, request, client_address):
        pass  # a client that gave up, or refused our certificate


def serve(argv):
    options = {"--record": None, "--mode": "ok", "--cert": None, "--key": None}
    it = iter(argv)
    for arg in it:
        if arg not in options:
            sys.exit("unknown option " + arg)
        options[arg] = next(it)
    if not options["--record"]:
        sys.exit("--record FILE is required")
    server = Server(("127.0.0.1", 0), Handler)
    server.record_file = options["--record"]
    server.default_mode = options["--mode"]
    if options["--cert"]:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options["--cert"], options["--key"])
        context.set_alpn_protocols(["http/1.1"])
        # The handshake happens in the request's thread, so one stuck client blocks nobody.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    print(server.server_address[1], flush=True)
    server.serve_forever()


def silent():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)  # kept open, never read


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)

    def path(name):
        return os.path.join(folder, name)

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    # RSA: Wine's certificate chain check fails on ECDSA signatures.
    rsa = ["-newkey", "rsa:2048", "-nodes"]

    def authority(name, subject):
        openssl("req", "-x509", *rsa, "-keyout", path(name + ".key"), "-out", path(name + ".pem"),
                "-days", "2", "-subj", subject,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def server_certificate(name, ca, names):
        with tempfile.NamedTemporaryFile("w", suffix=".cnf", delete=False) as ext:
            ext.write("subjectAltName=" + names + "\n"
                      "basicConstraints=CA:FALSE\n"
                      "keyUsage=critical,digitalSignature,keyEncipherment\n"
                      "extendedKeyUsage=serverAuth\n")
        try:
            openssl("x509", "-req", "-in", path("server.csr"), "-CA", path(ca + ".pem"), "-CAkey",
                    path(ca + ".key"), "-CAcreateserial", "-out", path(name + ".pem"),
                    "-days", "2", "-extfile", ext.name)
        finally:
            os.unlink(ext.name)

    authority("ca", "/CN=crashreport test CA")
    authority("unknown-ca", "/CN=an authority nobody trusts")
    openssl("req", "-new", *rsa, "-keyout", path("server.key"), "-out", path("server.csr"),
            "-subj", "/CN=localhost")
    # The three share the server's key.
    server_certificate("server", "ca", "IP:127.0.0.1,IP:::1,DNS:localhost")
    server_certificate("untrusted", "unknown-ca", "IP:127.0.0.1,IP:::1,DNS:localhost")
    server_certificate("other-host", "ca", "DNS:other-host.invalid")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    command, rest = sys.argv[1], sys.argv[2:]
    exit_with_parent()
    if command == "serve":
        serve(rest)
    elif command == "silent":
        silent()
    elif command == "make-certs" and len(rest) == 1:
        make_certs(rest[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()

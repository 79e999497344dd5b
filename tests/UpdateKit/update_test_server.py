#!/usr/bin/env python3
"""A stand-in for the update host, for the update service's tests only.

Usage: update_test_server.py SCRATCH HOSTNAME [OTHER_HOSTNAME]

Makes a throw-away CA and a certificate for HOSTNAME (and OTHER_HOSTNAME,
a host that is not the update host but answers as genuinely) in SCRATCH (ca.pem is
what the client trusts), listens with TLS on 127.0.0.1 on a free port and
prints "PORT <n>". Each request is answered from SCRATCH/routes.json, read
afresh per request, and logged to SCRATCH/requests.log (path, user agent,
language; tab-separated). A route:
  {"status": 200, "file": "name in SCRATCH" | "text": "...",
   "headers": {...}, "content_length": n or null (no header, body ends at close),
   "stall_after": n (send n body bytes, then nothing),
   "hold_after": n, "hold_until": name (send n bytes, then the rest once a
     file of that name exists in SCRATCH),
   "drip_seconds": s (one byte, then a pause of s, and so on)}
The server ends when its standard input closes (the test is gone) or after
ten minutes, whichever comes first.
"""
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

SCRATCH, HOST = sys.argv[1], sys.argv[2]
NAMES = [HOST] + sys.argv[3:4]
ROUTES = os.path.join(SCRATCH, "routes.json")
REQUESTS = os.path.join(SCRATCH, "requests.log")
LOCK = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], cwd=SCRATCH, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates():
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=KAVRI Update Test CA",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=" + HOST)
    with open(os.path.join(SCRATCH, "server.ext"), "w") as ext:
        ext.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n" % ",".join("DNS:" + n for n in NAMES))
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with LOCK, open(REQUESTS, "a") as log:
            log.write("%s\t%s\t%s\n" % (self.path, self.headers.get("User-Agent", ""),
                                         self.headers.get("Accept-Language", "")))
        try:
            with open(ROUTES) as f:
                routes = json.load(f)
        except OSError:
            routes = {}
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404, "text": ""}
        if "file" in route:
            with open(os.path.join(SCRATCH, route["file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("text", "").encode("latin-1")
        self.send_response(route.get("status", 200))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        length = route.get("content_length", len(body))
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            if "stall_after" in route:
                self.wfile.write(body[:route["stall_after"]])
                self.wfile.flush()
                time.sleep(60)
            elif "hold_after" in route:
                self.wfile.write(body[:route["hold_after"]])
                self.wfile.flush()
                release = os.path.join(SCRATCH, route["hold_until"])
                deadline = time.monotonic() + 60
                while not os.path.exists(release) and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.wfile.write(body[route["hold_after"]:])
            elif "drip_seconds" in route:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(route["drip_seconds"])
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass


def end_with_parent():
    sys.stdin.read()
    os._exit(0)


def main():
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(SCRATCH, "server.pem"), os.path.join(SCRATCH, "server.key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=end_with_parent, daemon=True).start()
    threading.Timer(600, lambda: os._exit(0)).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

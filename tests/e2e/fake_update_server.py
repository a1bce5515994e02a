#!/usr/bin/python3
"""A local HTTPS server for the update service's tests.

It serves the files of a folder (a manifest, its signature, packages) on
127.0.0.1 with a certificate of a throwaway CA made by the openssl tool,
prints "PORT <n>" on standard output once it listens, and ends when its
standard input closes or after --lifetime seconds, whichever comes first.

Besides the files it answers a few addresses that tests use:
  /redirect-https/<path>  302 to /<path> on this server
  /redirect-http/<path>   302 to http://127.0.0.1:<port>/<path>
  /no-length/<path>       the file without a Content-Length (the connection
                          closes at its end)
  /hang                   never answers until the server ends

Usage: fake_update_server.py --root DIR --certs DIR [--port N] [--lifetime SECONDS]
A test build of the client has its endpoint compiled in, so --port lets a
test fix the port it was built for (the default 0 takes a free one). The
files are read at each request: a test may replace the manifest while the
server runs, for instance once the package has been fetched.
The CA certificate is DIR/ca.pem (and, hashed for SSL_CERT_DIR, in DIR/ca/).
"""

import argparse
import http.server
import os
import ssl
import subprocess
import sys
import threading
import time


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


def make_certificates(certs):
    """A CA and a server certificate for 127.0.0.1 and localhost."""
    ca_key, ca_pem = os.path.join(certs, "ca.key"), os.path.join(certs, "ca.pem")
    key, csr, pem = (os.path.join(certs, n) for n in ("server.key", "server.csr", "server.pem"))
    if os.path.exists(pem):
        return pem, key
    os.makedirs(certs, exist_ok=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Quenmar test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(certs, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    hashed = os.path.join(certs, "ca")
    os.makedirs(hashed, exist_ok=True)
    with open(ca_pem, "rb") as src, open(os.path.join(hashed, "ca.pem"), "wb") as dst:
        dst.write(src.read())
    run("openssl", "rehash", hashed)
    return pem, key


class Handler(http.server.BaseHTTPRequestHandler):
    root = "."
    port = 0
    stop = threading.Event()

    def log_message(self, fmt, *args):
        sys.stderr.write("fake_update_server: " + (fmt % args) + "\n")

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_file(self, rel, with_length):
        path = os.path.realpath(os.path.join(self.root, rel))
        if not path.startswith(os.path.realpath(self.root) + os.sep) or not os.path.isfile(path):
            self.send_error(404)
            return
        with open(path, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if with_length:
            self.send_header("Content-Length", str(len(data)))
        else:
            self.close_connection = True
            self.send_header("Connection", "close")
        self.end_headers()
        # Several writes, so that the client sees more than one chunk.
        for i in range(0, len(data), 16384):
            self.wfile.write(data[i:i + 16384])
            self.wfile.flush()

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/hang":
            self.stop.wait(120)
            return
        for prefix, action in (("/redirect-https/", lambda r: self.redirect("/" + r)),
                               ("/redirect-http/",
                                lambda r: self.redirect("http://127.0.0.1:%d/%s" % (self.port, r))),
                               ("/no-length/", lambda r: self.send_file(r, False))):
            if path.startswith(prefix):
                action(path[len(prefix):])
                return
        self.send_file(path.lstrip("/"), True)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that refuse the certificate or stop reading end their
        # connection early; that is what the tests expect, so one line does.
        sys.stderr.write("fake_update_server: connection ended early: %s\n" % (sys.exc_info()[1],))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=300)
    args = parser.parse_args()

    pem, key = make_certificates(args.certs)
    Handler.root = args.root
    server = Server(("127.0.0.1", args.port), Handler)
    Handler.port = server.server_address[1]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % Handler.port, flush=True)

    # Standard input closing means the test has ended.
    reader = threading.Thread(target=sys.stdin.read, daemon=True)
    reader.start()
    reader.join(args.lifetime)
    Handler.stop.set()
    server.shutdown()
    time.sleep(0.1)


if __name__ == "__main__":
    main()

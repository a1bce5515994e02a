#!/usr/bin/python3
"""A TLS relay backend written on a raw socket, for tests of how the client
copes with the ways real servers and proxies end or stall a connection.

fake_backend.py speaks WebSocket through a library that always ends a
connection properly. This one writes the frames itself, so that it can send
a close message and then drop the TCP connection by a reset, hang up without
a TLS close notice, or never end the connection at all; it can also hold
every accepted connection without reading or writing a byte, and answer the
handshake with a redirect.

It listens on 127.0.0.1 with a certificate of a throwaway CA made at start by
the openssl tool (the CA is `ca_file`, for the client's SSL_CERT_FILE). Each
relay connection (a handshake for /api/social/ws) plays the next entry of the
script; any other request gets a 404. Script entries, one dict each:
    {"redirect": "<Location>"}   answer the handshake with a 302 ("{port}" in
                                 the location stands for this server's port)
    {"send": [<JSON value>, ...], "close": <code or null>, "then": <ending>}
        after the client's first message, send each value as a text message,
        then (when "close" is given) a close message with the code (null: one
        without a code), then end as "then" says:
          "drop"    read the client's answering close message, then reset the
                    TCP connection, without a TLS close notice
          "hangup"  shut the TCP connection down at once, without a TLS close
                    notice and without reading anything
          "hold"    (the default) keep the connection open and never read it
        Without "close" the connection stays open, recording what arrives.
    {"send": [...], "raw": "<hex>", "then": <ending>}
        after the client's first message and the values to send, write the
        bytes as they are (a half frame, a frame that breaks the protocol),
        then end as "then" says (the endings above)
An entry of {} (and every connection beyond the script) only records.
While `stalling` is set, every accepted TCP connection is held as it is: no
TLS handshake, no answer.

Use it from Python as a context manager, or run it alone; it prints
"PORT <n>" once it listens, appends every event as one JSON line to the
--record file and ends when its standard input closes:

    raw_backend.py --certs DIR --script '[{"close": 4001, "then": "hangup"}]' --record events.jsonl
"""

import argparse
import base64
import hashlib
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

import fake_update_server

RELAY_PATH = "/api/social/ws"
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_CONNECTIONS = 500
MAX_HEAD_BYTES = 16384
MAX_FRAME_BYTES = 1 << 20
READ_LIMIT_S = 120


class RawBackend:
    def __init__(self, certs, script=None, on_event=None):
        self.script = list(script or [])
        self.on_event = on_event
        self.events = []
        self.stalling = False
        self._lock = threading.Lock()
        self._relays = 0
        self._sockets = []
        self._threads = []
        cert, key = fake_update_server.make_certificates(certs)
        self.ca_file = os.path.join(certs, "ca.pem")
        self._context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._context.load_cert_chain(cert, key)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._acceptor = threading.Thread(target=self._accept_loop, daemon=True)

    @property
    def origin(self):
        return "https://127.0.0.1:%d" % self.port

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def start(self):
        self._acceptor.start()
        return self

    def stop(self):
        # A shut-down socket wakes the thread blocked on it.
        for sock in [self._listener] + self._take_sockets():
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()
        self._acceptor.join(10)
        for thread in list(self._threads):
            thread.join(10)

    # What the backend saw.

    def record(self, event):
        event["at"] = time.monotonic()
        with self._lock:
            self.events.append(event)
        if self.on_event:
            self.on_event(event)

    def events_of(self, kind, conn=None):
        with self._lock:
            return [e for e in self.events if e["event"] == kind and (conn is None or e.get("conn") == conn)]

    def relay_count(self):
        return len(self.events_of("relay"))

    def messages(self, conn):
        return [e["data"] for e in self.events_of("message", conn)]

    # Serving.

    def _take_sockets(self):
        with self._lock:
            taken, self._sockets = self._sockets, []
        return taken

    def _keep(self, sock):
        with self._lock:
            self._sockets.append(sock)

    def _accept_loop(self):
        for _ in range(MAX_CONNECTIONS):
            try:
                raw, _ = self._listener.accept()
            except OSError:
                return
            self._keep(raw)
            self.record({"event": "accepted"})
            if self.stalling:
                continue
            thread = threading.Thread(target=self._serve, args=(raw,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, raw):
        try:
            raw.settimeout(10)
            tls = self._context.wrap_socket(raw, server_side=True)
            self._keep(tls)
            self._serve_http(tls)
        except (OSError, ValueError) as e:
            self.record({"event": "ended", "error": str(e)})

    def _serve_http(self, tls):
        path, headers = read_request_head(tls)
        if path != RELAY_PATH or headers.get("upgrade", "").lower() != "websocket":
            tls.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            self.record({"event": "request", "path": path})
            tls.close()
            return
        with self._lock:
            number = self._relays
            self._relays += 1
        entry = self.script[number] if number < len(self.script) else {}
        self.record({"event": "relay", "conn": number, "origin": headers.get("origin")})
        if "redirect" in entry:
            location = entry["redirect"].replace("{port}", str(self.port))
            tls.sendall(("HTTP/1.1 302 Found\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n" % location).encode())
            self.record({"event": "redirected", "conn": number, "location": location})
            return
        accept = base64.b64encode(hashlib.sha1((headers["sec-websocket-key"] + WS_GUID).encode()).digest())
        tls.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
        self._record_message(number, read_frame(tls))
        for value in entry.get("send", []):
            tls.sendall(frame(0x1, json.dumps(value, separators=(",", ":")).encode()))
        if "raw" in entry:
            tls.sendall(bytes.fromhex(entry["raw"]))
            self.record({"event": "sent_raw", "conn": number})
            self._end(tls, number, entry.get("then", "hold"))
            return
        if "close" not in entry:
            tls.settimeout(READ_LIMIT_S)
            while True:
                self._record_message(number, read_frame(tls))
        code = entry["close"]
        tls.sendall(frame(0x8, b"" if code is None else struct.pack("!H", code)))
        self.record({"event": "sent_close", "conn": number, "code": code})
        self._end(tls, number, entry.get("then", "hold"))

    def _record_message(self, number, got):
        opcode, payload = got
        if opcode == 0x8:
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            self.record({"event": "client_close", "conn": number, "code": code})
            raise ValueError("the client closed")
        self.record({"event": "message", "conn": number, "data": payload.decode("utf-8", "replace")})

    def _end(self, tls, number, then):
        # SSLSocket.shutdown() and close() never send a TLS close notice.
        if then == "drop":
            opcode, payload = read_frame(tls)
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
                self.record({"event": "client_close", "conn": number, "code": code})
            tls.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            tls.close()
        elif then == "hangup":
            tls.shutdown(socket.SHUT_RDWR)
            tls.close()
        self.record({"event": "ended_" + then, "conn": number})


def recv_exact(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise ValueError("end of stream")
        data += chunk
    return data


def read_request_head(sock):
    """The path of the request line and the headers, names in lower case."""
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk or len(head) > MAX_HEAD_BYTES:
            raise ValueError("no request head")
        head += chunk
    lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return (parts[1] if len(parts) > 1 else ""), headers


def read_frame(sock):
    """One frame from the client: (opcode, unmasked payload)."""
    b0, b1 = recv_exact(sock, 2)
    n = b1 & 0x7F
    if n == 126:
        n = struct.unpack("!H", recv_exact(sock, 2))[0]
    elif n == 127:
        n = struct.unpack("!Q", recv_exact(sock, 8))[0]
    if n > MAX_FRAME_BYTES:
        raise ValueError("frame too large")
    mask = recv_exact(sock, 4) if b1 & 0x80 else b"\0\0\0\0"
    payload = bytes(c ^ mask[i % 4] for i, c in enumerate(recv_exact(sock, n)))
    return b0 & 0x0F, payload


def frame(opcode, payload):
    """An unmasked, final frame (server to client)."""
    n = len(payload)
    if n < 126:
        header = bytes([0x80 | opcode, n])
    elif n < 65536:
        header = bytes([0x80 | opcode, 126]) + struct.pack("!H", n)
    else:
        header = bytes([0x80 | opcode, 127]) + struct.pack("!Q", n)
    return header + payload


def main():
    parser = argparse.ArgumentParser(description="Raw TLS relay backend for the client's tests")
    parser.add_argument("--certs", required=True, help="folder for the throwaway CA and server certificate")
    parser.add_argument("--script", default="[]", help="JSON text: a list of entries, one per relay connection")
    parser.add_argument("--record", help="append every event to this file as a JSON line")
    args = parser.parse_args()

    def write_event(event):
        if args.record:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(event) + "\n")

    backend = RawBackend(args.certs, json.loads(args.script), write_event)
    backend.start()
    print("PORT %d" % backend.port, flush=True)
    try:
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    backend.stop()


if __name__ == "__main__":
    main()

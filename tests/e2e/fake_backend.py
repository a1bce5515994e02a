#!/usr/bin/python3
"""A fake of the site's relay backend, for tests of the client's Steam relay.

It serves a WebSocket at /api/social/ws on 127.0.0.1, refuses a handshake
whose Origin header is not the expected one (403), and checks that the first
message of every connection is the client's `auth` message. Each accepted
connection then plays the next entry of a script: a list of actions such as
sending `ready`, a ticket request or garbage, waiting for the client's
answer, pinging, or closing with a code, without one, or with 4001.
Everything it sees is recorded as events.

Besides the relay path it answers /redirect/<n> with a chain of n redirects
that ends at the relay path, and /noloc with a redirect without a Location
header, for tests of the client's handshake.

Use it from Python:

    backend = FakeBackend(origin="http://127.0.0.1:{port}", script=[[{"send": {"t": "ready"}}]])
    backend.start()
    ...
    backend.stop()
    backend.events  # list of dicts

or run it alone; it prints "PORT <n>" once it listens and appends every
event as one JSON line to the --record file:

    fake_backend.py --origin 'http://127.0.0.1:{port}' --script script.json --record events.jsonl

Script actions (one dict each):
    {"send": <JSON value>}           send it as compact JSON text
    {"send_text": "..."}             send the text as it is
    {"send_big": n}                  send a text message of n bytes
    {"expect": "<t>", "timeout": s}  wait for the client's next message (default 10 s)
    {"ping": true}                   ping and wait up to 5 s for the pong
    {"sleep": s}                     pause
    {"flood": <JSON value>, "rate": n, "for": s}
                                     send the value as compact JSON text n times a
                                     second, at most n × s messages, stopping after
                                     s seconds whatever was sent
    {"close": code}                  close with the code; null closes without a code
    {"drop": true}                   drop the TCP connection without a close message
    {"drop_mid_message": "...", "reset": false}
                                     write a text frame's header and half of its
                                     payload, then drop the TCP connection (with
                                     "reset", by a TCP reset instead of a FIN)
    {"await": "<name>", "timeout": s}
                                     wait until the test calls release(name)
                                     (at most the timeout, default 60 s)
When a connection's actions are done it stays open, recording what arrives,
until the client goes away. Connections beyond the script get no actions.
"""

import argparse
import asyncio
import http
import json
import socket
import ssl
import struct
import sys
import threading

import websockets
from websockets.frames import Close

RELAY_PATH = "/api/social/ws"
IDLE_TIMEOUT_S = 120


class FakeBackend:
    def __init__(self, origin, script=None, expect_token=None, tls_cert=None, tls_key=None, on_event=None):
        self.origin_template = origin
        self.script = list(script or [])
        self.expect_token = expect_token
        self.tls_cert = tls_cert
        self.tls_key = tls_key
        self.on_event = on_event
        self.events = []
        self.port = None
        self._connections = 0
        self._lock = threading.Lock()
        self._loop = None
        self._thread = None
        self._stop = None
        self._ready = threading.Event()
        self._released = {}

    def release(self, name):
        """Lets every connection waiting on {"await": name} go on."""
        with self._lock:
            event = self._released.setdefault(name, threading.Event())
        event.set()

    @property
    def origin(self):
        return self.origin_template.replace("{port}", str(self.port))

    def record(self, event):
        with self._lock:
            self.events.append(event)
        if self.on_event:
            self.on_event(event)

    def start(self, timeout=10):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._ready.wait(timeout):
            raise RuntimeError("fake backend did not start")
        return self

    def stop(self, timeout=10):
        if self._loop and self._stop:
            self._loop.call_soon_threadsafe(self._stop.set)
        if self._thread:
            self._thread.join(timeout)

    def _run(self):
        self._loop = asyncio.new_event_loop()
        self._loop.run_until_complete(self._serve())
        self._loop.close()

    async def _serve(self):
        self._stop = asyncio.Event()
        context = None
        if self.tls_cert:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(self.tls_cert, self.tls_key)
        server = await websockets.serve(self._handle, "127.0.0.1", 0, process_request=self._check_request,
                                        ssl=context, ping_interval=None, max_size=2 ** 21)
        self.port = server.sockets[0].getsockname()[1]
        self._ready.set()
        await self._stop.wait()
        server.close()
        await server.wait_closed()

    async def _check_request(self, path, headers):
        if path.startswith("/redirect/"):
            left = int(path[len("/redirect/"):])
            location = RELAY_PATH if left <= 1 else "/redirect/%d" % (left - 1)
            return http.HTTPStatus.FOUND, [("Location", location)], b""
        if path == "/noloc":
            return http.HTTPStatus.FOUND, [], b""
        if path != RELAY_PATH:
            return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
        if headers.get("Origin") != self.origin:
            self.record({"event": "rejected", "origin": headers.get("Origin")})
            return http.HTTPStatus.FORBIDDEN, [], b"bad origin\n"
        return None

    async def _handle(self, ws, path=None):
        with self._lock:
            number = self._connections
            self._connections += 1
        actions = self.script[number] if number < len(self.script) else []
        self.record({"event": "open", "conn": number, "origin": ws.request_headers.get("Origin"),
                     "host": ws.request_headers.get("Host")})
        try:
            if not await self._check_auth(ws, number):
                return
            for action in actions:
                if not await self._act(ws, number, action):
                    return
            await self._drain(ws, number)
        except websockets.ConnectionClosed as closed:
            self.record({"event": "closed", "conn": number, "code": closed.code})

    async def _check_auth(self, ws, number):
        text = await asyncio.wait_for(ws.recv(), 10)
        self.record({"event": "message", "conn": number, "data": text})
        try:
            auth = json.loads(text)
        except ValueError:
            auth = None
        ok = (isinstance(auth, dict) and auth.get("t") == "auth" and auth.get("role") == "broker"
              and isinstance(auth.get("broker_token"), str)
              and (self.expect_token is None or auth["broker_token"] == self.expect_token))
        if not ok:
            self.record({"event": "bad_auth", "conn": number, "data": text})
            await ws.close(1008, "bad auth")
        return ok

    async def _act(self, ws, number, action):
        if "send" in action:
            await ws.send(json.dumps(action["send"], separators=(",", ":")))
        elif "send_text" in action:
            await ws.send(action["send_text"])
        elif "send_big" in action:
            await ws.send("x" * action["send_big"])
        elif "expect" in action:
            text = await asyncio.wait_for(ws.recv(), action.get("timeout", 10))
            self.record({"event": "message", "conn": number, "data": text})
        elif "ping" in action:
            pong = await ws.ping()
            await asyncio.wait_for(pong, 5)
            self.record({"event": "pong", "conn": number})
        elif "sleep" in action:
            await asyncio.sleep(action["sleep"])
        elif "flood" in action:
            sent = await self._flood(ws, action)
            self.record({"event": "flooded", "conn": number, "sent": sent})
        elif "close" in action:
            await self._close(ws, action["close"])
            self.record({"event": "sent_close", "conn": number, "code": action["close"]})
            return False
        elif "drop" in action:
            ws.transport.abort()
            self.record({"event": "dropped", "conn": number})
            return False
        elif "drop_mid_message" in action:
            await self._drop_mid_message(ws, action["drop_mid_message"], action.get("reset", False))
            self.record({"event": "dropped_mid_message", "conn": number})
            return False
        elif "await" in action:
            with self._lock:
                event = self._released.setdefault(action["await"], threading.Event())
            released = await asyncio.to_thread(event.wait, action.get("timeout", 60))
            self.record({"event": "released" if released else "await_timeout", "conn": number})
        return True

    @staticmethod
    async def _drop_mid_message(ws, text, reset):
        payload = text.encode()
        # An unmasked text frame (server to client), its length in the shortest form.
        if len(payload) < 126:
            header = bytes([0x81, len(payload)])
        else:
            header = bytes([0x81, 126]) + struct.pack("!H", len(payload))
        ws.transport.write(header + payload[:len(payload) // 2])
        for _ in range(100):
            if ws.transport.get_write_buffer_size() == 0:
                break
            await asyncio.sleep(0.02)
        if reset:
            sock = ws.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        ws.transport.abort()

    @staticmethod
    async def _flood(ws, action):
        text = json.dumps(action["flood"], separators=(",", ":"))
        rate, seconds = action["rate"], action["for"]
        total = int(rate * seconds)
        loop = asyncio.get_running_loop()
        start = loop.time()
        sent = 0
        # Sent in slices every 10 ms, as many as are due by then.
        while sent < total and loop.time() - start < seconds:
            due = min(total, int((loop.time() - start) * rate) + 1)
            while sent < due:
                await ws.send(text)
                sent += 1
            await asyncio.sleep(0.01)
        return sent

    async def _close(self, ws, code):
        if code is None:
            # A close frame without a status code: an empty payload.
            await asyncio.wait_for(ws.write_close_frame(Close(1005, ""), b""), 5)
            await asyncio.wait_for(ws.wait_closed(), 5)
        else:
            await ws.close(code)

    async def _drain(self, ws, number):
        while True:
            text = await asyncio.wait_for(ws.recv(), IDLE_TIMEOUT_S)
            self.record({"event": "message", "conn": number, "data": text})


def main():
    parser = argparse.ArgumentParser(description="Fake relay backend for the client's tests")
    parser.add_argument("--origin", required=True, help="expected Origin header; {port} stands for the port")
    parser.add_argument("--script", help="JSON file or JSON text: a list of action lists, one per connection")
    parser.add_argument("--record", help="append every event to this file as a JSON line")
    parser.add_argument("--expect-token", help="the pairing token that auth must carry")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    args = parser.parse_args()

    script = []
    if args.script:
        text = args.script
        if not text.lstrip().startswith("["):
            with open(text, encoding="utf-8") as f:
                text = f.read()
        script = json.loads(text)

    def write_event(event):
        if args.record:
            with open(args.record, "a", encoding="utf-8") as f:
                f.write(json.dumps(event) + "\n")

    backend = FakeBackend(args.origin, script, args.expect_token, args.tls_cert, args.tls_key, write_event)
    backend.start()
    print("PORT %d" % backend.port, flush=True)
    try:
        # Ends when the test closes our standard input or signals us.
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    backend.stop()


if __name__ == "__main__":
    main()

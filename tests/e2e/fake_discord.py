#!/usr/bin/env python3
"""A fake Discord desktop client for the tests: it serves the local IPC
socket, answers the handshake with a READY dispatch and SET_ACTIVITY
commands as Discord does (the command echoed with evt null), as a
rejection (evt "ERROR", with or without data) or not at all ("silent": the
command is read and never answered), records every frame, and
closes its connections on command. `inject` arms a one-shot fault on the
next command or right after the next handshake: a reset, or a Discord that
stops reading.

Import it (FakeDiscord) or run it alone:

    fake_discord.py --socket $XDG_RUNTIME_DIR/discord-ipc-0 [--reply echo|error|error-no-data|silent]

Run alone, it prints one JSON line per event on standard output
({"event": "listening"}, then {"event": "frame", "conn": n, "op": op,
"payload": ...} for every frame and {"event": "closed", "conn": n} when a
connection ends) and reads commands from standard input, one per line:
"close" closes every open connection, "reply MODE" changes the answer to
later commands, "fault HOW [AT]" arms a fault (see FakeDiscord.inject),
"quit" (or the end of the input) stops it. Each command that took effect
is answered with {"event": "done", "command": ...}.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import threading
import time

OP_HANDSHAKE = 0
OP_FRAME = 1
OP_CLOSE = 2
OP_PING = 3
OP_PONG = 4

REPLY_MODES = ("echo", "error", "error-no-data", "silent")
HANDSHAKE_MODES = ("ready", "refuse")
REFUSAL = {"code": 4000, "message": "Invalid Client ID"}
FAULTS = ("reset", "shut-read")
FAULT_POINTS = ("command", "handshake")
# How long a connection that stopped reading is held open for the client to end it.
HOLD_LIMIT = 120.0
MAX_FRAME_BYTES = 1 << 20

READY_DATA = {
    "v": 1,
    "config": {
        "cdn_host": "cdn.discordapp.com",
        "api_endpoint": "//discord.com/api",
        "environment": "production",
    },
    "user": {"id": "100000000000000001", "username": "fake", "discriminator": "0", "avatar": None},
}


def _recv_exact(conn, n):
    buf = b""
    while len(buf) < n:
        try:
            chunk = conn.recv(n - len(buf))
        except OSError:
            return None
        if not chunk:
            return None
        buf += chunk
    return buf


def encode_frame(op, payload):
    body = json.dumps(payload, separators=(",", ":")).encode("utf-8")
    return struct.pack("<II", op, len(body)) + body


class FakeDiscord:
    """Serves the socket at `path` on background threads until stop()."""

    def __init__(self, path, reply="echo", on_event=None, handshake="ready"):
        if reply not in REPLY_MODES:
            raise ValueError("reply must be one of %s" % (REPLY_MODES,))
        if handshake not in HANDSHAKE_MODES:
            raise ValueError("handshake must be one of %s" % (HANDSHAKE_MODES,))
        self.path = path
        self.reply = reply
        # "refuse": the handshake is answered with a close frame, as Discord
        # answers an unknown application id, and the connection is ended.
        self.handshake = handshake
        # dicts: conn, op, payload (parsed JSON, else the text), raw (the payload
        # bytes as sent), at (monotonic seconds)
        self.frames = []
        # monotonic time at which each connection ended, by connection number
        self.closed_at = {}
        self.connections = 0
        # dicts: conn, at ("command" or "handshake"), how, time (monotonic)
        self.faults = []
        self._fault = None
        self._on_event = on_event
        self._cond = threading.Condition()
        self._open = {}
        self._stopping = False
        if os.path.exists(path):
            os.unlink(path)
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._listener.bind(path)
        self._listener.listen(8)
        self._listener.settimeout(0.2)
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()

    def _emit(self, event):
        if self._on_event:
            self._on_event(event)

    def _accept_loop(self):
        while not self._stopping:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                self.connections += 1
                n = self.connections
                self._open[n] = conn
            threading.Thread(target=self._serve, args=(conn, n), daemon=True).start()

    def _record(self, n, op, payload, raw=b""):
        frame = {"conn": n, "op": op, "payload": payload, "raw": raw, "at": time.monotonic()}
        with self._cond:
            self.frames.append(frame)
            self._cond.notify_all()
        self._emit({"event": "frame", "conn": n, "op": op, "payload": payload})

    def _serve(self, conn, n):
        while True:
            header = _recv_exact(conn, 8)
            if header is None:
                break
            op, length = struct.unpack("<II", header)
            if op == OP_FRAME:
                how = self._take_fault("command", n)
                if how:
                    # The command's payload is still unread in the socket.
                    self._fail(conn, n, how)
                    return
            if length > MAX_FRAME_BYTES:
                break
            body = _recv_exact(conn, length)
            if body is None:
                break
            try:
                payload = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                payload = body.decode("utf-8", "replace")
            self._record(n, op, payload, body)
            if op == OP_CLOSE:
                # A close frame has no answer; reading on shows whether the
                # client then ends the connection, and `closed_at` records when.
                continue
            answer = self._answer(op, payload)
            if answer is None:
                break
            if not answer:
                continue
            how = self._take_fault("handshake", n) if op == OP_HANDSHAKE else None
            if how == "shut-read":
                # Shut before the reply goes out, so that the client's first
                # command meets a peer that no longer reads.
                self._shut_read(conn)
            try:
                conn.sendall(answer)
            except OSError:
                break
            if op == OP_HANDSHAKE and self.handshake == "refuse":
                break
            if how:
                self._fail(conn, n, how)
                return
        self._drop(n, conn)

    def inject(self, how, at="command"):
        """Arms one fault. at "command": met on the next SET_ACTIVITY after its
        8 header bytes, its payload left unread; at "handshake": once the next
        handshake has been answered. how "reset": the connection is closed with
        unread bytes queued, which the client sees as a reset or a broken pipe;
        "shut-read": the fake stops reading and holds the connection open
        until the client ends it (or HOLD_LIMIT passes)."""
        if how not in FAULTS or at not in FAULT_POINTS:
            raise ValueError((how, at))
        with self._cond:
            self._fault = (at, how)

    def _take_fault(self, at, n):
        with self._cond:
            if not self._fault or self._fault[0] != at:
                return None
            how = self._fault[1]
            self._fault = None
            self.faults.append({"conn": n, "at": at, "how": how, "time": time.monotonic()})
            self._cond.notify_all()
        self._emit({"event": "fault", "conn": n, "at": at, "how": how})
        return how

    @staticmethod
    def _shut_read(conn):
        try:
            conn.shutdown(socket.SHUT_RD)
        except OSError:
            pass

    def _fail(self, conn, n, how):
        if how == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            self._shut_read(conn)
            # Only the client's hang-up (or stop()) ends the hold.
            poller = select.poll()
            poller.register(conn, 0)
            deadline = time.monotonic() + HOLD_LIMIT
            while not self._stopping and time.monotonic() < deadline:
                if any(ev & (select.POLLHUP | select.POLLERR) for _, ev in poller.poll(200)):
                    break
        self._drop(n, conn)

    def _answer(self, op, payload):
        if op == OP_HANDSHAKE and self.handshake == "refuse":
            return encode_frame(OP_CLOSE, REFUSAL)
        if op == OP_HANDSHAKE:
            return encode_frame(OP_FRAME, {"cmd": "DISPATCH", "data": READY_DATA, "evt": "READY", "nonce": None})
        if op == OP_PING:
            return encode_frame(OP_PONG, payload)
        if op != OP_FRAME:
            return None
        cmd = payload if isinstance(payload, dict) else {}
        if self.reply == "silent":
            return b""
        base = {"cmd": cmd.get("cmd"), "nonce": cmd.get("nonce")}
        if self.reply == "error":
            data = {"code": 4000, "message": 'child "activity" fails because [fake rejection]'}
            return encode_frame(OP_FRAME, dict(base, evt="ERROR", data=data))
        if self.reply == "error-no-data":
            return encode_frame(OP_FRAME, dict(base, evt="ERROR"))
        args = cmd.get("args") if isinstance(cmd.get("args"), dict) else {}
        return encode_frame(OP_FRAME, dict(base, evt=None, data=args.get("activity")))

    def _drop(self, n, conn):
        with self._cond:
            known = self._open.pop(n, None)
            self.closed_at.setdefault(n, time.monotonic())
            self._cond.notify_all()
        try:
            conn.close()
        except OSError:
            pass
        if known is not None:
            self._emit({"event": "closed", "conn": n})

    def close_clients(self):
        """Closes every open connection, as Discord does when it quits."""
        with self._cond:
            conns = list(self._open.values())
        for conn in conns:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def open_connections(self):
        with self._cond:
            return len(self._open)

    def wait_for(self, predicate, timeout=5.0):
        """Waits until predicate(frames) holds; returns whether it did."""
        with self._cond:
            return self._cond.wait_for(lambda: predicate(self.frames), timeout)

    def frames_of(self, conn):
        """The frames of one connection (numbered from 1), in order."""
        with self._cond:
            return [f for f in self.frames if f["conn"] == conn]

    def commands(self):
        with self._cond:
            return [f for f in self.frames if f["op"] == OP_FRAME]

    def activities(self):
        """The activity of every SET_ACTIVITY command so far (None for a clear)."""
        out = []
        for f in self.commands():
            p = f["payload"]
            if isinstance(p, dict) and p.get("cmd") == "SET_ACTIVITY":
                out.append((p.get("args") or {}).get("activity"))
        return out

    def stop(self):
        self._stopping = True
        self.close_clients()
        try:
            self._listener.close()
        except OSError:
            pass
        self._thread.join(timeout=2)
        if os.path.exists(self.path):
            os.unlink(self.path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--socket", required=True, help="path of the socket to serve")
    parser.add_argument("--reply", choices=REPLY_MODES, default="echo")
    args = parser.parse_args()

    lock = threading.Lock()

    def emit(event):
        with lock:
            sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
            sys.stdout.flush()

    fake = FakeDiscord(args.socket, reply=args.reply, on_event=emit)
    emit({"event": "listening", "path": args.socket})
    try:
        for line in sys.stdin:
            words = line.split()
            if not words:
                continue
            if words[0] == "close":
                fake.close_clients()
            elif words[0] == "reply" and len(words) == 2 and words[1] in REPLY_MODES:
                fake.reply = words[1]
            elif words[0] == "fault" and len(words) in (2, 3) and words[1] in FAULTS \
                    and words[2:] in ([], *([p] for p in FAULT_POINTS)):
                fake.inject(*words[1:])
            elif words[0] == "quit":
                break
            else:
                emit({"event": "unknown", "command": line.strip()})
                continue
            emit({"event": "done", "command": line.strip()})
    finally:
        fake.stop()


if __name__ == "__main__":
    main()

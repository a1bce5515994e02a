"""The site and its relay backend on one port, for tests of the Steam link.

The client derives the relay address from its origin, so the site's pages
and the relay WebSocket must share host and port. `SteamSite` is the fake
relay backend of fake_backend.py that also answers the site's plain HTTP
requests before the WebSocket handshake: "/" and "/play" (a game page that
a test drives remotely), "/api/changelog" for the boot page's probe, and
"/api/test/next", which the game page polls for the next call to make on
`window.mavoDesktop`.

Only GET requests reach a page here (the WebSocket server reads nothing
else); the boot page's probe needs no more.
"""

import asyncio
import base64
import collections
import http
import json
import os
import stat
import tempfile
import threading
import time
import unittest

import fake_backend
import harness

# The game page asks for its next call every 200 ms, for at most ten minutes,
# so a page left behind by a failed test stops on its own.
GAME_PAGE = b"""<!doctype html><html><head><meta charset="utf-8"><title>Quenmar</title></head>
<body style="background:#0b0b0d;color:#ddd;font:32px sans-serif">Ferrovale<script>
(function () {
  var polls = 0;
  function poll() {
    if (++polls > 3000) return;
    fetch("/api/test/next", {cache: "no-store"})
      .then(function (r) { return r.json(); })
      .then(function (c) {
        if (c && c.call && window.mavoDesktop) window.mavoDesktop[c.call].apply(null, c.args || []);
      })
      .catch(function () {})
      .finally(function () { setTimeout(poll, 200); });
  }
  poll();
})();
</script></body></html>"""

HOLD_LIMIT_S = 60


class SteamSite(fake_backend.FakeBackend):
    """Use as a context manager; `origin` is the client's MAVO_ORIGIN."""

    def __init__(self, script=None, expect_token=None):
        super().__init__(origin="http://127.0.0.1:{port}", script=script, expect_token=expect_token)
        # A held game page never answers, so the game window never finishes
        # its first load and the boot window stays up.
        self.hold_game_page = False
        self._calls = collections.deque()
        self._calls_lock = threading.Lock()
        self.page_requests = []
        # The monotonic time at which the game page took each queued call.
        self.calls_taken_at = []
        self._held = 0
        self._release = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        # A handshake still in progress when the server closes makes the
        # WebSocket library fail noisily, so held pages are answered first.
        if self._loop and self._release:
            self._loop.call_soon_threadsafe(self._release.set)
            harness.wait_until(lambda: self._held == 0, 10, "held pages to be answered")
        self.stop()
        return False

    def call(self, name, *args):
        """Queues a call of window.mavoDesktop[name](*args) for the game page."""
        with self._calls_lock:
            self._calls.append({"call": name, "args": list(args)})

    def calls_taken(self):
        with self._calls_lock:
            return not self._calls

    def wait_calls_taken(self, timeout=30):
        harness.wait_until(self.calls_taken, timeout, "the game page to take its queued calls")

    async def _check_request(self, path, headers):
        route = path.split("?", 1)[0]
        if route in ("/", "/play"):
            with self._calls_lock:
                self.page_requests.append(path)
            if self.hold_game_page:
                await self._hold()
            return http.HTTPStatus.OK, [("Content-Type", "text/html; charset=utf-8")], GAME_PAGE
        if route == "/api/changelog":
            body = json.dumps({"version": harness.VERSION, "entries": []}).encode()
            return http.HTTPStatus.OK, [("Content-Type", "application/json"),
                                        ("Access-Control-Allow-Origin", "*")], body
        if route == "/api/test/next":
            with self._calls_lock:
                call = self._calls.popleft() if self._calls else {}
                if call:
                    self.calls_taken_at.append(time.monotonic())
            return http.HTTPStatus.OK, [("Content-Type", "application/json"),
                                        ("Cache-Control", "no-store")], json.dumps(call).encode()
        return await super()._check_request(path, headers)

    async def _hold(self):
        if self._release is None:
            self._release = asyncio.Event()
        self._held += 1
        try:
            await asyncio.wait_for(self._release.wait(), HOLD_LIMIT_S)
        except asyncio.TimeoutError:
            pass
        finally:
            self._held -= 1

    # What the backend saw.

    def events_of(self, kind, conn=None):
        with self._lock:
            return [e for e in self.events if e["event"] == kind and (conn is None or e.get("conn") == conn)]

    def messages(self, conn):
        return [json.loads(e["data"]) for e in self.events_of("message", conn)]

    def raw_messages(self, conn):
        return [e["data"] for e in self.events_of("message", conn)]

    def wait_for_message(self, conn, t, timeout=20):
        def found():
            return [m for m in self.messages(conn) if isinstance(m, dict) and m.get("t") == t]
        return harness.wait_until(found, timeout, f"a {t!r} message on connection {conn}")[0]

    def wait_for_connection(self, conn, timeout=30):
        return harness.wait_until(lambda: self.events_of("open", conn), timeout, f"relay connection {conn}")[0]


def sidecar_path():
    return os.path.join(harness.build_dir(), "devtools", "steam-broker-dev")


def steam_env(site, session, mode="normal"):
    """The environment of a client run against the site with the
    development sidecar, which records every frame it receives."""
    return {"MAVO_ORIGIN": site.origin, "MAVO_STEAM_BROKER": sidecar_path(),
            "SBRK_DEV_RECORD": sidecar_record_path(session), "SBRK_DEV_MODE": mode}


def sidecar_record_path(session):
    return os.path.join(session.root, "sidecar-frames.txt")


def sidecar_frames(session):
    try:
        with open(sidecar_record_path(session), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def token_path(session):
    return os.path.join(session.path("config"), harness.IDENTIFIER, "steam-broker.token")


def token_mode(session):
    return stat.S_IMODE(os.stat(token_path(session)).st_mode)


def read_token(session):
    with open(token_path(session), "rb") as f:
        return f.read()


def store_token(session, token):
    os.makedirs(os.path.dirname(token_path(session)), exist_ok=True)
    with open(token_path(session), "w") as f:
        f.write(token)
    os.chmod(token_path(session), 0o600)


def compact(value):
    """A message as the client writes it: compact JSON, members sorted."""
    return json.dumps(value, separators=(",", ":"), sort_keys=True)


def auth_message(token):
    """The relay's first message, as the client must send it."""
    return compact({"broker_token": token, "role": "broker", "t": "auth"})


def ticket_of(server):
    """The development sidecar's placeholder ticket for a server, as the
    client must send it: base64 with padding."""
    return base64.b64encode(("DEVTICKET-" + server).encode()).decode()


# What the relay tests against raw_backend share: the backend's ready
# message, the record of a pairing, the client's environment with the
# backend's certificate trusted, and a folder for the certificates.
READY = {"t": "ready"}
PAIRED = r"\[quenmar_lib::steam\]\[INFO\] steam broker: paired and listening$"


def raw_relay_env(backend, session):
    return steam_env(backend, session) | {"SSL_CERT_FILE": backend.ca_file}


class RawBackendCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory(prefix="quenmar-relay-certs-")

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

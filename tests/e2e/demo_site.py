"""A local stand-in for the whole outside world of the client, shared by
scripts/demo and the benchmarks in bench/: the site with a game page of our
own (buttons for the desktop interface), the relay backend behind the site's
own address, a Discord double, a stored pairing token and the development
Steam sidecar.

The relay is reached at the site's origin, as in production, so the site
tunnels /api/social/ws byte for byte to the fake backend's port.
"""

import os
import select
import socket
import threading
import time

import fake_backend
import fake_discord
import harness
import site_steam

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_PAGE = os.path.join(HERE, "demo_page.html")
PAIRING_TOKEN = "demo-pairing-token-0001"
DISCORD_APP_ID = "100000000000000042"
TUNNEL_LIMIT_S = 6 * 3600
TICKET_REQUEST = {"t": "steam_ticket_req", "id": "demo-1", "server": "127.0.0.1:27015", "steamid": "0",
                  "challenge": 1, "secure": True}


class DemoSite(harness.FakeSite):
    """FakeSite with the demo game page at "/" and "/play", extra pages
    registered by `add_page`, a "/beacon" that pages call to timestamp
    their own events, and the relay tunnel. Every request is kept with the
    monotonic time it arrived (`hits`)."""

    def __init__(self):
        self.relay_port = None
        self.pages = {}
        self.hits = []
        self.beacons = []
        self._hits_lock = threading.Lock()
        super().__init__()

    def routes(self):
        routes = super().routes()
        routes.update({"/": self.demo_page, "/play": self.demo_page, "/beacon": self.beacon,
                       fake_backend.RELAY_PATH: self.tunnel})
        for path, body in self.pages.items():
            routes[path] = lambda handler, body=body: self.send_html(handler, body)
        return routes

    def add_page(self, path, html):
        self.pages[path] = html.encode("utf-8")

    def _record(self, handler):
        super()._record(handler)
        with self._hits_lock:
            self.hits.append((handler.path, time.monotonic()))

    def first_hit(self, path, since=0.0):
        """Arrival time of the first request for the path after `since`."""
        with self._hits_lock:
            for p, at in self.hits:
                if p.split("?", 1)[0] == path and at >= since:
                    return at
        return None

    def send_html(self, handler, body):
        self.send(handler, 200, "text/html; charset=utf-8", body, {"Cache-Control": "no-store"})

    def demo_page(self, handler):
        with open(DEMO_PAGE, "rb") as f:
            self.send_html(handler, f.read())

    def beacon(self, handler):
        query = handler.path.split("?", 1)[1] if "?" in handler.path else ""
        with self._hits_lock:
            self.beacons.append((query, time.monotonic()))
        self.send(handler, 204, "text/plain", b"", cors=True)

    def beacon_after(self, prefix, since=0.0):
        with self._hits_lock:
            for query, at in self.beacons:
                if query.startswith(prefix) and at >= since:
                    return query, at
        return None

    def tunnel(self, handler):
        if self.relay_port is None:
            self.send(handler, 404, "text/plain", b"no relay")
            return
        upstream = socket.create_connection(("127.0.0.1", self.relay_port), timeout=5)
        head = f"{handler.command} {handler.path} {handler.request_version}\r\n"
        head += "".join(f"{k}: {v}\r\n" for k, v in handler.headers.items()) + "\r\n"
        upstream.sendall(head.encode("latin-1"))
        handler.close_connection = True
        try:
            splice(handler.connection, upstream, self._stopping)
        finally:
            upstream.close()


def splice(a, b, stopping):
    """Copies bytes both ways until either side ends, the site stops or
    the tunnel's time limit passes."""
    peer = {a: b, b: a}
    deadline = time.monotonic() + TUNNEL_LIMIT_S
    while not stopping.is_set() and time.monotonic() < deadline:
        ready, _, _ = select.select([a, b], [], [], 1.0)
        for s in ready:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            peer[s].sendall(data)


class World:
    """Starts the site, the backend, Discord and the client's stored token
    inside a harness.Session; `client_env()` is what the client needs to use
    them. Stop with `stop()` (or use it as a context manager)."""

    def __init__(self, session, ticket_after_s=None, paired=True, on_backend=None, on_discord=None):
        self.session = session
        self.site = DemoSite()
        # The backend holds a live relay as long as the world runs.
        fake_backend.IDLE_TIMEOUT_S = TUNNEL_LIMIT_S
        actions = [{"send": {"t": "ready"}}]
        if ticket_after_s is not None:
            actions += [{"sleep": ticket_after_s}, {"send": TICKET_REQUEST}, {"expect": "steam_ticket_res"}]
        self.backend = fake_backend.FakeBackend(origin=self.site.origin, script=[actions] * 50,
                                             on_event=on_backend)
        self.backend.start()
        self.site.relay_port = self.backend.port
        self.discord = fake_discord.FakeDiscord(session.discord_socket(), on_event=on_discord)
        if paired:
            site_steam.store_token(session, PAIRING_TOKEN)

    def client_env(self, sidecar_record=None):
        env = {"MAVO_ORIGIN": self.site.origin, "MAVO_DISCORD_CLIENT_ID": DISCORD_APP_ID,
               "MAVO_STEAM_BROKER": site_steam.sidecar_path()}
        if sidecar_record:
            env["SBRK_DEV_RECORD"] = sidecar_record
        return env

    def relay_ready(self):
        return any(e.get("event") == "message" and '"auth"' in e.get("data", "") for e in self.backend.events)

    def presence_connected(self):
        return self.discord.wait_for(lambda frames: any(f["op"] == fake_discord.OP_HANDSHAKE for f in frames), 0)

    def stop(self):
        self.discord.stop()
        self.backend.stop()
        self.site.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False



#!/usr/bin/python3
"""The whole flow of the client against local doubles, for a newcomer: the
boot page, the game window on a demo page with buttons for the desktop
interface, pairing with the (fake) backend and the development Steam
sidecar, the tray icon while the relay is live, and Discord presence on a
fake Discord. scripts/demo builds first and then runs this; Ctrl+C stops
everything it started.

It uses the display it is given (DISPLAY), and that desktop's session bus so
that the tray icon shows in its panel; without a display it starts a
private Xvfb and says so. Per-user folders are private and thrown away at
the end, so the player's own settings, token and log are never touched.
"""

import json
import os
import signal
import subprocess
import sys
import tempfile

import demo_site
import harness

RUN_LIMIT_S = 4 * 3600


class UserDisplay:
    def __init__(self, name):
        self.name = name

    def stop(self):
        pass


class UserBus:
    def __init__(self, address):
        self.address = address

    def stop(self):
        pass


class DemoSession(harness.Session):
    """A Session on the user's display when there is one."""

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="quenmar-demo-")
        for name in ("home", "config", "data", "cache", "tmp", "runtime"):
            os.makedirs(self.path(name), mode=0o700)
        display = os.environ.get("DISPLAY")
        if display:
            self.display = UserDisplay(display)
            bus = os.environ.get("DBUS_SESSION_BUS_ADDRESS")
            self.bus = UserBus(bus) if bus else harness.SessionBus()
        else:
            self.display = harness.Display()
            self.bus = harness.SessionBus()
            say(f"no DISPLAY: running under a private Xvfb on {self.display.name}; nothing is visible there, "
                f"but the log and the doubles below show the flow (view it with e.g. "
                f"'x11vnc -display {self.display.name}')")


def say(text):
    print(f"demo: {text}", flush=True)


def on_backend(event):
    kind = event.get("event")
    if kind == "open":
        say("backend: relay connection opened")
    elif kind == "message":
        try:
            message = json.loads(event.get("data", ""))
        except ValueError:
            message = {}
        if message.get("t") == "auth":
            say("backend: the client authenticated with its pairing token; answering ready")
        elif message.get("t") == "steam_ticket_res":
            say(f"backend: ticket answer {json.dumps(message)}")
    elif kind == "closed":
        say(f"backend: relay connection closed ({event.get('code')})")


def on_discord(event):
    if event.get("event") != "frame":
        return
    payload = event.get("payload")
    if event.get("op") == 0:
        say("discord: the client connected")
    elif isinstance(payload, dict) and payload.get("cmd") == "SET_ACTIVITY":
        activity = (payload.get("args") or {}).get("activity")
        say(f"discord: activity {json.dumps(activity) if activity else '(cleared)'}")


def run_client(session, world):
    env = session.env(world.client_env())
    if isinstance(session.display, UserDisplay):
        # A real desktop renders with its own GL; keep the user's settings.
        env.pop("LIBGL_ALWAYS_SOFTWARE", None)
    proc = subprocess.Popen([harness.client_path()], env=env, cwd=session.path("home"), stdin=subprocess.DEVNULL,
                            start_new_session=True)
    say(f"client started (pid {proc.pid}); site {world.site.origin}; press Ctrl+C to stop")
    say("in the game window: 'Pair with Steam' starts the relay (tray icon), 'Presence' sets a Discord card")
    try:
        proc.wait(timeout=RUN_LIMIT_S)
    except subprocess.TimeoutExpired:
        say("time limit reached")
    finally:
        harness.stop_process(proc, group=True)
    return proc.returncode


def interrupt(*_):
    raise KeyboardInterrupt()


def main():
    if not os.path.exists(harness.client_path()):
        sys.exit("demo: build/quen-mar is missing; run scripts/demo, which builds it first")
    signal.signal(signal.SIGTERM, interrupt)
    status = 0
    try:
        with DemoSession() as session, demo_site.World(session, ticket_after_s=3, paired=False,
                                                      on_backend=on_backend, on_discord=on_discord) as world:
            status = run_client(session, world)
            say(f"client ended with status {status}")
    except KeyboardInterrupt:
        say("stopped")
    return 0 if status in (0, None) else status


if __name__ == "__main__":
    sys.exit(main())

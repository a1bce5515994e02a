"""What the presence tests share: the client run against the presence site
and the fake Discord client, and what they check on the frames that the fake
recorded."""

import contextlib
import json
import re

import harness
import site_presence
from fake_discord import OP_CLOSE, OP_FRAME, OP_HANDSHAKE, FakeDiscord

APP_ID = "12345678901234567"
# Nothing listens on port 1, so the boot page never reports ready and the
# game window is never created.
DEAD_ORIGIN = "http://127.0.0.1:1"
RECONNECT = 30.0
LOST = r"\[quenmar_lib::discord\]\[INFO\] discord: lost \((read|write) failed: .+\); will reconnect$"
NONCE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
DEFAULT_ACTIVITY = {
    "assets": {"large_image": "icon", "small_image": "fv", "small_text": "Ferrovale"},
    "details": "In the main menu",
}


@contextlib.contextmanager
def presence_world(env=None, reply="echo"):
    """The presence site, a session whose client (not started yet) uses it
    with the test application id, and the fake Discord on the session's
    socket; gives (site, session, fake)."""
    with site_presence.PresenceSite() as site, \
            harness.Session(env={"MAVO_ORIGIN": site.origin, "MAVO_DISCORD_CLIENT_ID": APP_ID, **(env or {})}) \
            as session, FakeDiscord(session.discord_socket(), reply=reply) as fake:
        yield site, session, fake


def wire(payload):
    """How the client must serialise: compact, members sorted, UTF-8."""
    return json.dumps(payload, separators=(",", ":"), sort_keys=True, ensure_ascii=False).encode("utf-8")


def nth_command(test, fake, n, timeout):
    """The n-th SET_ACTIVITY frame (1-based), once it has arrived."""
    ok = fake.wait_for(lambda frames: len([f for f in frames if f["op"] == OP_FRAME]) >= n, timeout)
    commands = fake.commands()
    test.assertTrue(ok, f"command #{n} did not arrive within {timeout}s; so far: {commands}")
    return commands[n - 1]


def second_connection(test, fake, lost_seen):
    """The handshake of the fake's second connection, once it has come, at
    least the reconnect pause after the loss was seen."""
    test.assertTrue(fake.wait_for(lambda frames: fake.frames_of(2), RECONNECT + 20), "no second connection")
    hello = fake.frames_of(2)[0]
    test.assertEqual(hello["op"], OP_HANDSHAKE)
    test.assertGreaterEqual(hello["at"] - lost_seen, RECONNECT - 1.0, "reconnected before the 30 s")
    return hello


def check_command(test, frame, activity, pid):
    payload = frame["payload"]
    test.assertEqual(payload["cmd"], "SET_ACTIVITY")
    test.assertEqual(payload["args"], {"activity": activity, "pid": pid})
    test.assertRegex(payload["nonce"], NONCE)
    test.assertEqual(frame["raw"], wire(payload), "compact JSON with members in key order")


def check_cleared_and_closed(test, fake, commands, pid, ended):
    """After the client's exit at `ended`: its last command was a clear (the
    `commands`-th), then came the close frame and the end of the one
    connection, before the process was gone."""
    test.assertTrue(fake.wait_for(lambda frames: frames and frames[-1]["op"] == OP_CLOSE, 2), fake.frames)
    check_command(test, nth_command(test, fake, commands, 1), None, pid)
    test.assertEqual(len(fake.commands()), commands, fake.commands())
    test.assertEqual(fake.frames[-1]["raw"], b"{}")
    test.assertTrue(fake.wait_for(lambda frames: 1 in fake.closed_at, 2), "the client did not end the connection")
    test.assertLessEqual(fake.closed_at[1], ended + 0.5, "closed before the exit")
    test.assertEqual(fake.connections, 1)
    test.assertEqual({f["conn"] for f in fake.frames}, {1})

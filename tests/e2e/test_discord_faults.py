"""Discord failing in the middle of an exchange: the connection resets
while the client writes the page's card, or Discord stops reading right
after the handshake. Either way the client logs the loss, keeps running,
connects again 30 s later and shows what it wanted all along: the page's
card, or nothing while the page has its presence withdrawn."""

import json
import signal
import time
import unittest

import harness
import presence_checks as checks
from fake_discord import OP_CLOSE, OP_FRAME, OP_HANDSHAKE

# Longer than the 15 s spacing of sets, with room for a loaded machine.
SET_TIMEOUT = 25.0
CARD = {"v": 1, "details": "On a server", "state": "2 of 8", "smallImage": "lumbra"}
CARD_ACTIVITY = {"assets": {"small_image": "lumbra"}, "details": "On a server", "state": "2 of 8"}
CARD_LINE = r'\[INFO\] discord: presence details="On a server" state="2 of 8"$'


def log_count(session, pattern):
    return len([l for l in session.log_text().splitlines() if pattern in l])


class DiscordFaultTest(unittest.TestCase):
    def finish(self, session, client, fake, last_ops):
        """SIGTERM: exit 0, the second connection ended with the given frames,
        and no third one."""
        self.assertIsNone(client.proc.poll(), "the client ended")
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(20), 0)
        self.assertTrue(fake.wait_for(lambda frames: 2 in fake.closed_at, 5), fake.frames)
        self.assertEqual([f["op"] for f in fake.frames_of(2)], last_ops)
        self.assertEqual(fake.connections, 2)
        self.assertEqual(log_count(session, "discord: lost ("), 1, session.log_text())

    def test_a_reset_while_the_card_is_written_is_followed_by_the_card_on_the_next_connection(self):
        with checks.presence_world() as (site, session, fake):
            client = session.start()
            pid = client.proc.pid
            checks.check_command(self, checks.nth_command(self, fake, 1, 20), checks.DEFAULT_ACTIVITY, pid)
            self.assertTrue(site.wait_for_poll("/"), "the game page has no desktop interface")

            # The card goes out after the spacing; the fake resets the
            # connection once the command's header is in, its payload unread.
            fake.inject("reset")
            site.push("mavoDesktop.setPresence(%s);" % json.dumps(CARD))
            self.assertTrue(fake.wait_for(lambda frames: fake.faults, SET_TIMEOUT), "the card was never written")
            session.wait_for_log(checks.LOST)
            lost_seen = time.monotonic()
            self.assertTrue(fake.wait_for(lambda frames: 1 in fake.closed_at, 5))
            self.assertEqual([f["op"] for f in fake.frames_of(1)], [OP_HANDSHAKE, OP_FRAME])
            self.assertNotRegex(session.log_text(), CARD_LINE[:-1])

            # The page's card is kept: it is the first thing the new connection carries.
            hello = checks.second_connection(self, fake, lost_seen)
            self.assertTrue(fake.wait_for(lambda frames: len(fake.frames_of(2)) >= 2, 10), fake.frames)
            card = fake.frames_of(2)[1]
            checks.check_command(self, card, CARD_ACTIVITY, pid)
            self.assertLess(card["at"] - hello["at"], 5.0, "the card waited after the connect")
            session.wait_for_log(CARD_LINE)
            self.assertEqual(log_count(session, "discord: connected"), 2)

            # At exit the card is cleared and the connection closed.
            self.finish(session, client, fake, [OP_HANDSHAKE, OP_FRAME, OP_FRAME, OP_CLOSE])
            checks.check_command(self, fake.frames_of(2)[2], None, pid)

    def test_discord_that_stops_reading_after_the_handshake_loses_nothing_the_page_asked_for(self):
        with checks.presence_world() as (site, session, fake):
            # The first connection is answered, and then the fake reads nothing more.
            fake.inject("shut-read", "handshake")
            client = session.start()
            pid = client.proc.pid
            session.wait_for_log(checks.LOST, timeout=30)
            lost_seen = time.monotonic()
            self.assertTrue(fake.wait_for(lambda frames: 1 in fake.closed_at, 10), "the client kept the connection")
            self.assertEqual([f["op"] for f in fake.frames_of(1)], [OP_HANDSHAKE])

            # While disconnected the page sets a card and then withdraws its
            # presence: the new connection shows nothing ...
            self.assertTrue(site.wait_for_poll("/"), "the game page has no desktop interface")
            site.push("mavoDesktop.setPresence(%s); mavoDesktop.clearPresence();" % json.dumps(CARD))
            hello = checks.second_connection(self, fake, lost_seen)
            # The fake sees the handshake before the client reads its answer
            # and logs the connection.
            harness.wait_until(lambda: log_count(session, "discord: connected") >= 2, 20,
                               "the second connection's record")
            self.assertEqual(log_count(session, "discord: connected"), 2)

            # ... until the page resumes, when its card goes out at once.
            resumed = time.monotonic()
            site.push("mavoDesktop.resumePresence();")
            self.assertTrue(fake.wait_for(lambda frames: len(fake.frames_of(2)) >= 2, 10), fake.frames)
            card = fake.frames_of(2)[1]
            checks.check_command(self, card, CARD_ACTIVITY, pid)
            self.assertGreaterEqual(card["at"], resumed, "something was shown while the presence was withdrawn")
            self.assertGreater(card["at"], hello["at"])
            session.wait_for_log(CARD_LINE)

            self.finish(session, client, fake, [OP_HANDSHAKE, OP_FRAME, OP_FRAME, OP_CLOSE])
            checks.check_command(self, fake.frames_of(2)[2], None, pid)


if __name__ == "__main__":
    harness.main()

"""The presence worker's connection to Discord when Discord misbehaves: a
Discord that never answers is dropped and does not hold up the exit, and
a Discord that closes the socket is reconnected to 30 s later, when the
wanted card goes out at once."""

import signal
import time
import unittest

import harness
import presence_checks as checks
from fake_discord import OP_CLOSE, OP_FRAME, OP_HANDSHAKE, FakeDiscord


class SilentDiscordTest(unittest.TestCase):
    def test_a_reply_that_never_comes_drops_the_connection(self):
        env = {"MAVO_ORIGIN": checks.DEAD_ORIGIN, "MAVO_DISCORD_CLIENT_ID": checks.APP_ID}
        with harness.Session(env=env) as session, FakeDiscord(session.discord_socket(), reply="silent") as fake:
            client = session.start()
            checks.nth_command(self, fake, 1, 20)
            session.wait_for_log(checks.LOST, timeout=20)
            self.assertTrue(fake.wait_for(lambda frames: 1 in fake.closed_at, 5), fake.frames)
            self.assertEqual([f["op"] for f in fake.frames_of(1)], [OP_HANDSHAKE, OP_FRAME, OP_CLOSE])
            self.assertNotIn("discord: presence details=", session.log_text())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)
            self.assertEqual(fake.connections, 1)

    def test_the_exit_waits_at_most_one_and_a_half_seconds_for_the_worker(self):
        env = {"MAVO_ORIGIN": checks.DEAD_ORIGIN, "MAVO_DISCORD_CLIENT_ID": checks.APP_ID}
        with harness.Session(env=env) as session, FakeDiscord(session.discord_socket(), reply="silent") as fake:
            client = session.start()
            session.wait_for_window("^Quenmar$")
            # The worker now waits for a reply for several seconds.
            checks.nth_command(self, fake, 1, 20)
            signalled = time.monotonic()
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)
            took = time.monotonic() - signalled
            self.assertLess(took, 4.4, "the exit waited for the blocked worker")
            self.assertNotIn("discord: lost", session.log_text())


class ReconnectTest(unittest.TestCase):
    def test_discord_closing_the_socket_is_reconnected_30_s_later(self):
        with checks.presence_world() as (site, session, fake):
            client = session.start()
            pid = client.proc.pid
            checks.nth_command(self, fake, 1, 20)
            site.wait_for_poll("/")

            # Discord quits; the next exchange (the page's clear) finds out.
            fake.close_clients()
            self.assertTrue(fake.wait_for(lambda frames: 1 in fake.closed_at, 5))
            site.push("mavoDesktop.clearPresence();")
            session.wait_for_log(checks.LOST)
            lost_seen = time.monotonic()
            # While disconnected the page resumes: only the state changes.
            site.push("mavoDesktop.resumePresence();")

            hello = checks.second_connection(self, fake, lost_seen)
            self.assertTrue(fake.wait_for(lambda frames: len(fake.frames_of(2)) >= 2, 5), fake.frames)
            card = fake.frames_of(2)[1]
            checks.check_command(self, card, checks.DEFAULT_ACTIVITY, pid)
            self.assertLess(card["at"] - hello["at"], 2.0, "the wanted card goes out right after the connect")
            session.wait_for_log(r"discord: connected$")

            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)
            self.assertTrue(fake.wait_for(lambda frames: 2 in fake.closed_at, 2), fake.frames)
            self.assertEqual([f["op"] for f in fake.frames_of(2)], [OP_HANDSHAKE, OP_FRAME, OP_FRAME, OP_CLOSE])
            checks.check_command(self, fake.frames_of(2)[2], None, pid)
            self.assertEqual(fake.connections, 2)


if __name__ == "__main__":
    harness.main()

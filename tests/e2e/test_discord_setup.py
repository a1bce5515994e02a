"""Discord presence around the game page: which application ids turn it on,
the default card shown while only the boot window exists, Discord's
rejection of a card, a bad card from the page, and the clear and close at
a termination signal and at the boot page's quit."""

import re
import signal
import time
import unittest

import harness
import presence_checks as checks
from fake_discord import OP_HANDSHAKE, FakeDiscord

NO_ID = r"\[quenmar_lib::discord\]\[INFO\] discord: no application id in this build - rich presence is off$"


class ApplicationIdTest(unittest.TestCase):
    def test_only_a_17_to_20_digit_id_starts_the_worker(self):
        cases = [
            ("unset", None, None),
            ("blank", " \t ", None),
            ("too short", "1234567890123456", '"1234567890123456"'),
            ("too long", "123456789012345678901", '"123456789012345678901"'),
            ("not only digits", "1234567890123456x", '"1234567890123456x"'),
            ("quote in it, trimmed", ' 1234"5 ', r'"1234\"5"'),
        ]
        for name, value, quoted in cases:
            env = {"MAVO_ORIGIN": checks.DEAD_ORIGIN}
            if value is not None:
                env["MAVO_DISCORD_CLIENT_ID"] = value
            with self.subTest(name), harness.Session(env=env) as session, FakeDiscord(session.discord_socket()) as fake:
                client = session.start()
                line = session.wait_for_log(NO_ID)
                session.wait_for_window("^Quenmar$")
                log = session.log_text()
                warnings = [l for l in log.splitlines() if "ignoring application id" in l]
                if quoted is None:
                    self.assertEqual(warnings, [], log)
                else:
                    self.assertEqual(len(warnings), 1, log)
                    self.assertTrue(warnings[0].endswith(
                        "[quenmar_lib::config][WARN] discord: ignoring application id "
                        f"{quoted} - expected a 17-20 digit snowflake"), warnings[0])
                    self.assertLess(log.index(warnings[0]), log.index(line.group(0)), "the warning comes first")
                self.assertNotIn("presence worker up", log)
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)
                self.assertEqual(fake.connections, 0)

    def test_a_padded_id_is_used_trimmed(self):
        env = {"MAVO_ORIGIN": checks.DEAD_ORIGIN, "MAVO_DISCORD_CLIENT_ID": " 98765432109876543210\n"}
        with harness.Session(env=env) as session, FakeDiscord(session.discord_socket()) as fake:
            client = session.start()
            self.assertTrue(fake.wait_for(lambda frames: frames, 20), "no connection")
            self.assertEqual(fake.frames[0]["op"], OP_HANDSHAKE)
            self.assertEqual(fake.frames[0]["raw"], b'{"client_id":"98765432109876543210","v":1}')
            session.wait_for_log(r"discord: presence worker up \(application 98765432109876543210\)$")
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_without_discord_the_worker_warns_that_there_is_no_pipe(self):
        with harness.Session(env={"MAVO_ORIGIN": checks.DEAD_ORIGIN, "MAVO_DISCORD_CLIENT_ID": checks.APP_ID}) as session:
            client = session.start()
            session.wait_for_log(r"\[WARN\] find_pipe: could not find pipe$")
            session.wait_for_window("^Quenmar$")
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)
            log = session.log_text()
            self.assertEqual(log.count("find_pipe: could not find pipe"), 1, log)
            self.assertNotIn("discord: connected", log)


class BootWindowOnlyTest(unittest.TestCase):
    def test_default_card_before_the_game_window_and_clear_at_sigterm(self):
        cases = [
            ("discord accepts", "echo", None),
            ("discord rejects with a reason", "error",
             '{"code":4000,"message":"child \\"activity\\" fails because [fake rejection]"}'),
            ("discord rejects without a reason", "error-no-data", "null"),
        ]
        for name, reply, rejection in cases:
            env = {"MAVO_ORIGIN": checks.DEAD_ORIGIN, "MAVO_DISCORD_CLIENT_ID": checks.APP_ID}
            with self.subTest(name), harness.Session(env=env) as session, \
                    FakeDiscord(session.discord_socket(), reply=reply) as fake:
                client = session.start()
                pid = client.proc.pid
                checks.check_command(self, checks.nth_command(self, fake, 1, 20), checks.DEFAULT_ACTIVITY, pid)
                session.wait_for_log(r'discord: presence details="In the main menu" state=""$')
                if rejection:
                    session.wait_for_log(r"\[quenmar_lib::discord\]\[WARN\] discord: rejected the card: "
                                         + re.escape(rejection) + "$")
                session.wait_for_window("^Quenmar$")
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)
                ended = time.monotonic()
                checks.check_cleared_and_closed(self, fake, 2, pid, ended)
                self.assertNotIn("game window", session.log_text())


class GamePageTest(unittest.TestCase):
    def test_bad_card_is_dropped_and_boot_quit_clears(self):
        with checks.presence_world() as (site, session, fake):
            client = session.start()
            pid = client.proc.pid
            checks.nth_command(self, fake, 1, 20)
            site.wait_for_poll("/")
            # Straight through the title bridge, past the page script's own filter.
            site.push("document.title = 'mavocmd:presence/set?p=eyJ2Ijox!';")
            session.wait_for_log(r"\[quenmar_lib::discord\]\[WARN\] discord: ignoring presence card from the page: "
                                 r"payload is not base64url$")
            site.push("mavoDesktop.setPresence({v: 2, details: 'x'});")
            session.wait_for_log(r"discord: ignoring presence card from the page: unsupported card version \(want 1\)$")
            site.push("document.title = 'mavocmd:boot/quit';", last=True)
            self.assertEqual(client.wait(20), 0)
            ended = time.monotonic()
            checks.check_cleared_and_closed(self, fake, 2, pid, ended)


if __name__ == "__main__":
    harness.main()

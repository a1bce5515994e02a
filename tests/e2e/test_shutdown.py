"""Termination signals end the client through its exit handling with status
0, and no debug record ever reaches standard output or the log file."""

import signal
import unittest

import harness

START = r"Quenmar 1\.38\.0\+1 starting; origin "


class ShutdownTest(unittest.TestCase):
    def test_termination_signals_exit_zero(self):
        for name, sig in (("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT)):
            with self.subTest(name), harness.Session() as session:
                client = session.start()
                session.wait_for_log(START)
                session.wait_for_window("^Quenmar$")
                client.signal(sig)
                self.assertEqual(client.wait(20), 0)

    def test_outputs_hold_only_records_at_info_and_above(self):
        with harness.Session() as session:
            client = session.start("not-a-link", "mavo://10.0.0.5:1")
            session.wait_for_log(START)
            status, _ = session.run("--again")
            self.assertEqual(status, 0)
            session.wait_for_log(r"second instance: ")
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)
            for source, text in (("stdout", client.stdout()), ("log file", session.log_text())):
                records = [l for l in text.splitlines() if harness.LOG_LINE.match(l)]
                self.assertTrue(records, source)
                self.assertFalse([l for l in records if "[DEBUG]" in l], source)
            self.assertTrue(set(session.log_text().splitlines()) <= set(client.stdout().splitlines()))


if __name__ == "__main__":
    harness.main()

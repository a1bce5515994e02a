"""A second launch hands its arguments to the running client and ends at
once with status 0; the running client logs them in debug form."""

import json
import signal
import time
import unittest

import harness

START = r"Quenmar 1\.38\.0\+1 starting; origin "


def debug_list(items):
    # Matches the client's debug form for these plain texts: JSON string escapes.
    return "[" + ", ".join(json.dumps(i) for i in items) + "]"


class SecondInstanceTest(unittest.TestCase):
    def test_second_launch_hands_over_and_exits_zero(self):
        with harness.Session() as session:
            first = session.start()
            session.wait_for_log(START)
            session.wait_for_window("^Quenmar$")

            args = ["mavo://10.0.0.5:1", "--flag", "with space", 'say "hi"']
            began = time.monotonic()
            status, out = session.run(*args, timeout=15)
            self.assertEqual(status, 0)
            self.assertLess(time.monotonic() - began, 5)
            self.assertEqual(out, "", "the second launch writes nothing")

            expected = "second instance: " + debug_list([harness.client_path(), *args])
            line = session.wait_for_log(r"\[quenmar_lib\]\[INFO\] second instance: ")
            self.assertTrue(line.string.endswith(expected), line.string)
            session.wait_for_log(r"second instance: ", text=first.stdout)

            log = session.log_text()
            self.assertEqual(len([l for l in log.splitlines() if "starting; origin" in l]), 1, log)
            self.assertEqual(len(session.window_ids("^Quenmar$")), 1)
            self.assertIsNone(first.proc.poll())
            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait(20), 0)

    def test_client_killed_hard_leaves_nothing_that_stops_the_next_start(self):
        with harness.Session() as session:
            first = session.start()
            session.wait_for_log(START)
            first.signal(signal.SIGKILL)
            first.wait(10)
            first.stop()  # its web processes too

            again = session.start("again")
            harness.wait_until(lambda: session.log_text().count("starting; origin") == 2, 20, "a second start line")
            self.assertIsNone(again.proc.poll())
            status, _ = session.run("mavo://10.0.0.6:2", timeout=15)
            self.assertEqual(status, 0)
            session.wait_for_log(r"second instance: .*mavo://10\.0\.0\.6:2")
            again.signal(signal.SIGTERM)
            self.assertEqual(again.wait(20), 0)


if __name__ == "__main__":
    harness.main()

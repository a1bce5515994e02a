"""A log file that cannot be used: the client starts and runs all the
same, logs to standard output, and says once why the file is not written,
whether the file cannot be opened at start, cannot be written, or cannot
be begun anew when it is full."""

import os
import re
import signal
import unittest

import harness

START = r"\[quenmar_lib\]\[INFO\] Quenmar 1\.38\.0\+1 starting; origin "
MAX_FILE_BYTES = 2097152
OPEN_FAILED = r"\[quenmar_lib\]\[WARN\] could not open the log file {}: {}; logging to standard output only$"
WRITE_FAILED = r"\[quenmar_lib\]\[WARN\] could not write the log file: {}; logging to standard output only$"


def lines_with(text, needle):
    return [l for l in text.splitlines() if needle in l]


class LogFaultTest(unittest.TestCase):
    def run_client(self, session, site):
        """Starts the client and waits until it runs: the game window is
        open and a second launch reaches it."""
        client = session.start()
        session.wait_for_log(START, timeout=30, text=client.stdout)
        session.wait_for_window("^Quenmar$", timeout=30)
        harness.wait_until(lambda: [r for r in site.requested("/") if r[0] == "GET"], 40, "the game page")
        return client

    def hand_over(self, session, client, *args):
        status, _ = session.run(*args, timeout=30)
        self.assertEqual(status, 0)
        session.wait_for_log(r"\[INFO\] second instance: ", text=client.stdout)

    def stop(self, client):
        self.assertIsNone(client.proc.poll(), "the client ended")
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(20), 0)

    def test_a_log_file_that_cannot_be_used_at_start(self):
        def logs_is_a_file(logs):
            os.makedirs(os.path.dirname(logs))
            open(logs, "w").close()

        def log_file_is_a_directory(logs):
            os.makedirs(os.path.join(logs, "quen-mar.log"))

        def log_file_is_a_full_device(logs):
            os.makedirs(logs)
            os.symlink("/dev/full", os.path.join(logs, "quen-mar.log"))

        def logs_is_read_only(logs):
            os.makedirs(logs, mode=0o500)

        cases = [
            ("the log directory is a file", logs_is_a_file, "open", "Not a directory"),
            ("the log file is a directory", log_file_is_a_directory, "open", "Is a directory"),
            ("writes to the log file fail", log_file_is_a_full_device, "write", "No space left on device"),
        ]
        if os.geteuid() != 0:  # the superuser writes into a read-only directory
            cases.append(("the log directory is read-only", logs_is_read_only, "open", "Permission denied"))
        for name, arrange, kind, reason in cases:
            with self.subTest(name), harness.FakeSite() as site, \
                    harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
                logs = os.path.dirname(session.log_path())
                arrange(logs)
                client = self.run_client(session, site)
                self.hand_over(session, client, "--after-start")
                out = client.stdout()
                warning = OPEN_FAILED.format(re.escape(session.log_path()), reason) if kind == "open" \
                    else WRITE_FAILED.format(reason)
                self.assertEqual(len([l for l in out.splitlines() if re.search(warning, l)]), 1, out)
                self.assertEqual(len(lines_with(out, "log file")), 1, out)
                self.assertEqual(len(lines_with(out, "starting; origin")), 1, out)
                if kind == "open":
                    self.assertFalse(os.path.isfile(session.log_path()))
                self.stop(client)

    def test_a_full_log_file_that_cannot_be_begun_anew(self):
        with harness.FakeSite() as site, harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
            logs = os.path.dirname(session.log_path())
            os.makedirs(logs)
            # Nearly full: kept at start, and the long record below takes it past the limit.
            filler = ("[2024-01-01][00:00:00][quenmar_lib][INFO] filler " + "." * 70 + "\n").encode()
            with open(session.log_path(), "wb") as f:
                f.write(filler * ((MAX_FILE_BYTES - 64 * 1024) // len(filler)))
            client = self.run_client(session, site)
            session.wait_for_log(START)

            # The directory goes away under the running client; a file takes its place.
            os.rename(logs, logs + ".old")
            open(logs, "w").close()
            long_argument = "x" * (80 * 1024)
            self.hand_over(session, client, long_argument)
            self.hand_over(session, client, "--later")

            out = client.stdout()
            warning = OPEN_FAILED.format(re.escape(session.log_path()), "Not a directory")
            self.assertEqual(len([l for l in out.splitlines() if re.search(warning, l)]), 1, out)
            self.assertEqual(len(lines_with(out, "log file")), 1, out)
            self.assertEqual(len(lines_with(out, "second instance: ")), 2)
            with open(os.path.join(logs + ".old", "quen-mar.log"), "rb") as f:
                old = f.read().decode("utf-8", "replace")
            self.assertIn("starting; origin", old)
            self.assertNotIn("second instance: ", old, "the record that did not fit went into the full file")
            self.stop(client)


if __name__ == "__main__":
    harness.main()

"""The client starts on its own display, logs its start line to both
outputs and shows the boot window."""

import signal
import unittest

import harness

START = r"\[quenmar_lib\]\[INFO\] Quenmar 1\.38\.0\+1 starting; origin (\S*)$"


class StartupTest(unittest.TestCase):
    def test_start_line_names_the_origin(self):
        cases = [
            ("built-in origin", {}, "https://quenmar.net"),
            ("MAVO_ORIGIN without trailing slashes", {"MAVO_ORIGIN": "http://127.0.0.1:8443///"},
             "http://127.0.0.1:8443"),
            ("MAVO_ORIGIN set but empty", {"MAVO_ORIGIN": ""}, ""),
        ]
        for name, env, origin in cases:
            with self.subTest(name), harness.Session(env=env) as session:
                client = session.start()
                line = session.wait_for_log(START)
                self.assertEqual(line.group(1), origin)
                session.wait_for_log(START, text=client.stdout)
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)

    def test_boot_window_is_frameless_620_by_380(self):
        with harness.Session() as session:
            session.start()
            session.wait_for_log(START)
            window = session.wait_for_window("^Quenmar$")
            def sized():
                g = session.window_geometry(window)
                return g if g["width"] == 620 else None

            geometry = harness.wait_until(sized, 10, "boot window size")
            self.assertEqual((geometry["width"], geometry["height"]), (620, 380))
            # Motif hints with the decorations flag set and no decorations.
            hints = session.window_property(window, "_MOTIF_WM_HINTS")
            self.assertRegex(hints, r"= 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0\b")

    def test_without_a_runtime_directory_the_client_starts_and_warns_once(self):
        with harness.Session(env={"XDG_RUNTIME_DIR": ""}) as session:
            client = session.start()
            session.wait_for_log(START)
            warnings = [l for l in session.log_text().splitlines() if "single instance is off" in l]
            self.assertEqual(len(warnings), 1, session.log_text())
            self.assertIn("[WARN]", warnings[0])
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_without_a_display_the_build_fails_with_the_fatal_message(self):
        with harness.Session(env={"DISPLAY": ""}) as session:
            status, out = session.run(timeout=20)
            self.assertNotEqual(status, 0)
            self.assertIn("fatal error while starting the Quenmar client: cannot open the display", out)
            self.assertEqual(session.log_text().count("starting; origin"), 0, "setup never ran")


if __name__ == "__main__":
    harness.main()

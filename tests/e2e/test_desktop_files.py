"""What start-up leaves for the desktop and the player: the desktop entry
with its icon in the user's theme, a cache tool that start-up does not wait
for, and a log file that only the player can read."""

import os
import re
import signal
import stat
import struct
import unittest

import harness

START = r"\[quenmar_lib\]\[INFO\] Quenmar 1\.38\.0\+1 starting; origin "

# A stand-in for the desktop's cache tool that starts, says so, and then
# waits for the test (at most a minute) before it ends with status 7.
SLOW_TOOL = """#!/bin/sh
mkfifo "{fifo}"
: > "{started}"
read line < "{fifo}"
exit 7
"""


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


class DesktopFilesTest(unittest.TestCase):
    def test_the_entrys_icon_resolves_in_the_users_theme(self):
        with harness.FakeSite() as site, harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
            client = session.start()
            session.wait_for_log(START)
            entry = os.path.join(session.path("data"), "applications", "net.quenmar.client.desktop")
            harness.wait_until(lambda: os.path.exists(entry), 20, "the desktop entry")
            with open(entry) as f:
                icon = re.search(r"^Icon=(.*)$", f.read(), re.M).group(1)
            themed = os.path.join(session.path("data"), "icons", "hicolor")
            found = {}
            for folder in sorted(os.listdir(themed)):
                path = os.path.join(themed, folder, "apps", icon + ".png")
                if os.path.exists(path):
                    found[folder] = png_size(path)
            self.assertEqual(found, {"32x32": (32, 32), "128x128": (128, 128), "256x256": (256, 256)})
            # No half-written picture is left beside them.
            for folder in found:
                self.assertEqual(os.listdir(os.path.join(themed, folder, "apps")), [icon + ".png"])
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_a_slow_cache_tool_does_not_hold_up_the_boot_window(self):
        with harness.FakeSite() as site, harness.Session() as session:
            tools = os.path.join(session.root, "tools")
            os.makedirs(tools)
            fifo, started = os.path.join(session.root, "tool.fifo"), os.path.join(session.root, "tool.started")
            tool = os.path.join(tools, "update-desktop-database")
            with open(tool, "w") as f:
                f.write(SLOW_TOOL.format(fifo=fifo, started=started))
            os.chmod(tool, 0o755)
            env = {"MAVO_ORIGIN": site.origin, "PATH": tools + os.pathsep + os.environ.get("PATH", "")}
            client = session.start(env=env)
            session.wait_for_boot_window(20)
            # The boot window is up while the tool still runs.
            harness.wait_until(lambda: os.path.exists(started), 20, "the cache tool to start")
            self.assertNotIn("update-desktop-database", session.log_text())
            writer = harness.wait_until(lambda: self.open_for_writing(fifo), 20, "the tool to wait for the test")
            os.write(writer, b"go\n")
            os.close(writer)
            session.wait_for_log(r"\[quenmar_lib\]\[WARN\] update-desktop-database ended with "
                                 r"exit status 7$")
            text = session.log_text()
            self.assertLess(text.index("starting; origin"), text.index("update-desktop-database ended"))
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    @staticmethod
    def open_for_writing(fifo):
        """The write end, once the tool holds the read end open."""
        try:
            return os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:
            return None

    def test_the_log_file_is_the_players_alone(self):
        cases = [
            ("a new log file", None),
            ("a log file an older client left readable", 0o644),
        ]
        for name, existing in cases:
            with self.subTest(name), harness.Session() as session:
                if existing is not None:
                    os.makedirs(os.path.dirname(session.log_path()))
                    with open(session.log_path(), "w") as f:
                        f.write("[2025-01-01][00:00:00][quenmar_lib][INFO] an older run\n")
                    os.chmod(session.log_path(), existing)
                client = session.start()
                session.wait_for_log(START)
                self.assertEqual(stat.S_IMODE(os.stat(session.log_path()).st_mode), 0o600, name)
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

"""While the Steam relay keeps the client resident, hiding the game window
to the tray (the page's quit or the window's close button) clears the
Discord activity at once, and the exit then only closes the connection."""

import signal
import time
import unittest

import harness
import presence_checks as checks
import site_steam

TOKEN = "e2eDiscordPairingToken0123"
HIDING = r"\[INFO\] quit requested while the Steam relay is live - hiding to the tray$"


class HiddenToTrayTest(unittest.TestCase):
    def test_hiding_the_game_window_clears_the_activity(self):
        def page_quit(site, session, window):
            site.push("mavoDesktop.quit();")
            session.wait_for_log(HIDING)

        def close_button(site, session, window):
            session.close_window(window)

        for name, hide in (("the page's quit", page_quit), ("the close button", close_button)):
            with self.subTest(name), \
                    checks.presence_world(env={"MAVO_STEAM_BROKER": site_steam.sidecar_path()}) as (site, session, fake):
                client = session.start()
                pid = client.proc.pid
                checks.nth_command(self, fake, 1, 20)
                site.wait_for_poll("/")
                window = session.wait_for_game_window()
                harness.wait_until(lambda: not session.boot_windows(), 30, "the boot window to close")
                site.push("mavoDesktop.pairSteamBroker(%r);" % TOKEN)
                session.wait_for_log(r"steam broker: sidecar up$")

                asked = time.monotonic()
                hide(site, session, window)
                cleared = checks.nth_command(self, fake, 2, 10)
                checks.check_command(self, cleared, None, pid)
                self.assertLess(cleared["at"] - asked, 5.0, "a hidden window's card is cleared at once")
                harness.wait_until(lambda: not session.window_ids("^Quenmar$"), 10, "the game window hidden")
                self.assertIsNone(client.proc.poll(), "the client stays resident")

                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)
                checks.check_cleared_and_closed(self, fake, 2, pid, time.monotonic())


if __name__ == "__main__":
    harness.main()

"""The game window against a fake site: launch after the boot page's ready
report, reveal at the first finished load, the user agent, fullscreen at
start and by address, and the capability report."""

import re
import signal
import time
import unittest

import harness
import site_game
from window_manager import WindowManager, is_fullscreen

VERSION_RE = re.escape(harness.VERSION)


class GameWindowTest(unittest.TestCase):
    def test_opens_hidden_and_is_revealed_at_the_first_finished_load(self):
        with site_game.GameSite() as site, harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
            release = site.hold("/")
            try:
                client = session.start()
                line = session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] loading (\S+)$", 30)
                self.assertEqual(line.group(1), site.origin + "/")
                site.wait_request("/")
                # The game window is built and loading, but not shown; the
                # boot window still is.
                self.assertEqual(site_game.game_windows(session), [])
                self.assertEqual(len(site_game.boot_windows(session)), 1)
                self.assertNotIn("page load finished", session.log_text())
            finally:
                release.set()
            session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] page load finished: " + re.escape(site.origin) + "/$")
            game = site_game.wait_for_game_window(session)
            harness.wait_until(lambda: not site_game.boot_windows(session, only_visible=False), 15,
                               "the boot window to close")
            geometry = session.window_geometry(game)
            self.assertEqual((geometry["width"], geometry["height"]), (1280, 720))

            # The user agent: what the boot page's web view sent, plus the product word.
            boot_ua = site.requested("/api/changelog")[0][2]["User-Agent"]
            ua = session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] game window user agent: (.*)$").group(1)
            self.assertEqual(ua, boot_ua + " QuenmarDesktop/" + harness.VERSION)
            self.assertEqual(site.requested("/")[0][2]["User-Agent"], ua)
            log = session.log_text()
            order = [log.index(s) for s in ("game window user agent: ", "loading http", "page load finished: ")]
            self.assertEqual(order, sorted(order), log)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

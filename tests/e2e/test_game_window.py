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


def asked_at(site, path):
    """When the site got the first request for the path (monotonic)."""
    return site.requested_at(path)[0]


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
                self.assertEqual(session.game_windows(), [])
                self.assertEqual(len(session.boot_windows()), 1)
                self.assertNotIn("page load finished", session.log_text())
            finally:
                release.set()
            session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] page load finished: " + re.escape(site.origin) + "/$")
            game = session.wait_for_game_window()
            harness.wait_until(lambda: not session.boot_windows(only_visible=False), 15,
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

            # Once per document the page script reports what the web view
            # supports, after 300 animation frames.
            line = session.wait_for_log(r"\[quenmar_lib::bridge\]\[INFO\] webview capabilities: (.*)$", 60)
            keys = [pair.split("=", 1)[0] for pair in line.group(1).split(" ")]
            self.assertEqual(keys, ["wasm", "sab", "isolated", "worklet", "webgl2", "raf_fps", "raf_med_ms",
                                    "raf_p99_ms", "raf_max_ms", "raf_long", "dpr", "mic"], line.string)
            self.assertRegex(line.group(1), r" raf_long=\d+/300 ")
            self.assertRegex(line.group(1), r" mic=granted$", "the site's page gets the microphone")
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_fullscreen_at_start(self):
        cases = [
            ("MAVO_FULLSCREEN=1", {"MAVO_FULLSCREEN": "1"}, True),
            ("MAVO_FULLSCREEN with another word", {"MAVO_FULLSCREEN": "yes"}, False),
        ]
        for name, env, fullscreen in cases:
            # Without auto fullscreen the start page does not switch it off
            # again 700 ms after its navigation.
            env = {**env, "MAVO_NO_AUTO_FULLSCREEN": "1"}
            with self.subTest(name), site_game.GameSite() as site, harness.Session(env=env) as session, \
                    WindowManager(session):
                session.extra_env["MAVO_ORIGIN"] = site.origin
                client = session.start()
                game = session.wait_for_game_window()
                self.assertEqual(is_fullscreen(session, game), fullscreen)
                geometry = session.window_geometry(game)
                size = (1600, 1000) if fullscreen else (1280, 720)
                self.assertEqual((geometry["width"], geometry["height"]), size)
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)

    def test_fullscreen_follows_the_address(self):
        with site_game.GameSite() as site, harness.Session() as session, WindowManager(session):
            session.extra_env["MAVO_ORIGIN"] = site.origin
            site.set_page("/news")
            client = session.start()
            game = session.wait_for_game_window()
            site.wait_loaded("/")
            covering = lambda: session.window_geometry(game)["width"] == 1600

            site.run_js("location.href = '/play'")
            session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] entering fullscreen$")
            harness.wait_until(lambda: is_fullscreen(session, game) and covering(), 15, "fullscreen")
            site.wait_loaded("/play")

            # Leaving the play page switches fullscreen off, 700 ms later.
            site.run_js("location.href = '/news'")
            site.wait_request("/news")
            harness.wait_until(lambda: not is_fullscreen(session, game), 15, "fullscreen to end")
            self.assertGreaterEqual(time.monotonic() - asked_at(site, "/news"), 0.6)
            session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] leaving fullscreen$")
            self.assertFalse(covering())

            # A site page and the play page right after it: the first page's
            # pending switch finds a later navigation and does nothing.
            site.wait_loaded("/news")
            site.run_js("location.href = '/redirect?to=/play'")
            harness.wait_until(lambda: is_fullscreen(session, game), 15, "fullscreen again")
            site.wait_loaded("/play", 2)
            site.run_js("await new Promise((r) => setTimeout(r, 1500)); report('waited', true)")
            site.wait_report("waited")
            self.assertTrue(is_fullscreen(session, game))
            log = session.log_text()
            self.assertEqual(log.count("entering fullscreen"), 2, log)
            self.assertEqual(log.count("leaving fullscreen"), 1, log)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

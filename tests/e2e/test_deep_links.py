"""Deep links end to end: a link on the command line opens the game window
on that server, a second launch and the desktop's handler navigate the
running game window, the schemes are registered with the desktop, and an
unusable link is named in a warning."""

import os
import re
import signal
import subprocess
import unittest

import harness
import site_boot

ENTRY = "net.quenmar.client.desktop"
LOADED = r"\[quenmar_lib::game\]\[INFO\] page load finished: "


class DeepLinkTest(unittest.TestCase):
    def setUp(self):
        # The changelog is held only where a test asks for it; otherwise
        # released at once.
        self.site = site_boot.BootSite(hold_changelog=True)
        self.addCleanup(self.site.stop)
        self.session = harness.Session(env={"MAVO_ORIGIN": self.site.origin}).__enter__()
        self.addCleanup(self.session.close)

    def game_page_requests(self, query):
        return [p for _, p in self.site.requests_of("GET", "/play") if p == "/play?" + query]

    def wait_for_game_page(self, query):
        harness.wait_until(lambda: self.game_page_requests(query), 30, f"/play?{query} at the site")
        self.session.wait_for_log(LOADED + re.escape(f"{self.site.origin}/play?{query}") + "$", timeout=30)

    def xdg_mime_default(self, scheme):
        result = subprocess.run(["xdg-mime", "query", "default", f"x-scheme-handler/{scheme}"],
                                env=self.session.env(), capture_output=True, text=True, timeout=20)
        return result.stdout.strip()

    def test_links_reach_the_game_window_from_every_road(self):
        session = self.session
        self.site.release_changelog()
        client = session.start("mavo://bad", "mavo://connect?ip=10.0.0.5:27015&mod=lumbra")
        session.wait_for_log(r"\[quenmar_lib::deeplink\]\[WARN\] ignoring unusable deep link: mavo://bad$")
        session.wait_for_log(r"\[quenmar_lib::deeplink\]\[INFO\] deep link: connect to 10\.0\.0\.5:27015 \(lumbra\)$")
        self.wait_for_game_page("connect=10.0.0.5%3A27015&mod=lumbra")
        self.assertFalse(self.site.requests_of("GET", "/"), "the game window opened on the link, not the root")

        with self.subTest("the schemes are registered with the desktop"):
            self.assertEqual([self.xdg_mime_default(s) for s in ("mavo", "quenmar")], [ENTRY, ENTRY])
            with open(os.path.join(session.path("data"), "applications", ENTRY)) as f:
                entry = f.read()
            self.assertIn("MimeType=x-scheme-handler/mavo;x-scheme-handler/quenmar;\n", entry)
            self.assertIn(f'Exec="{os.path.realpath(harness.client_path())}" %u\n', entry)

        with self.subTest("a second launch navigates the running game window"):
            status, _ = session.run("quenmar://10.0.0.6:2", timeout=20)
            self.assertEqual(status, 0)
            session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] deep link -> " +
                                 re.escape(self.site.origin + "/play?connect=10.0.0.6%3A2") + "$")
            self.wait_for_game_page("connect=10.0.0.6%3A2")

        with self.subTest("the desktop's handler for the scheme reaches the running client"):
            opened = subprocess.run(["gio", "open", "mavo://connect/10.0.0.7:3"], env=session.env(),
                                    capture_output=True, text=True, timeout=20)
            self.assertEqual(opened.returncode, 0, opened.stderr)
            self.wait_for_game_page("connect=10.0.0.7%3A3")

        with self.subTest("an unusable link from a second launch is named and dropped"):
            status, _ = session.run("quenmar://10.0.0.8:0", timeout=20)
            self.assertEqual(status, 0)
            session.wait_for_log(r"ignoring unusable deep link: quenmar://10\.0\.0\.8:0$")

        # Each link was routed once: one record and one page request each.
        log = session.log_text()
        for server in ("10.0.0.6:2", "10.0.0.7:3"):
            self.assertEqual(log.count(f"deep link: connect to {server}\n"), 1, log)
        self.assertEqual(len(self.game_page_requests("connect=10.0.0.6%3A2")), 1)
        self.assertFalse(re.search(r"connect=10\.0\.0\.8", log + str(self.site.requests)))
        self.assertEqual(len(session.window_ids("^Quenmar$")), 1)
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(20), 0)

    def test_a_link_before_the_game_window_waits_and_the_last_one_wins(self):
        session = self.session
        client = session.start("mavo://10.0.0.5:1")
        session.wait_for_log(r"deep link: connect to 10\.0\.0\.5:1$")
        # The boot page is still probing: the game window does not exist yet.
        self.site.wait_for_request("GET", "/api/changelog")
        status, _ = session.run("quenmar://connect/10.0.0.9:4", timeout=20)
        self.assertEqual(status, 0)
        session.wait_for_log(r"deep link: connect to 10\.0\.0\.9:4$")
        self.site.release_changelog()

        self.wait_for_game_page("connect=10.0.0.9%3A4")
        self.assertEqual([p for _, p in self.site.requests_of("GET", "/play")], ["/play?connect=10.0.0.9%3A4"])
        self.assertFalse(self.site.requests_of("GET", "/"))
        self.assertNotIn("deep link -> ", session.log_text(), "the window opened on the link, no second navigation")
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

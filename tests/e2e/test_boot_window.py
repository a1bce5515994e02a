"""The boot window against a fake site: its probe of the changelog and of
the site root, the version records of boot/ready, the failure panel of a
site that never answers, and the ways out of it. Screenshots of the ready
and the failed window go to build/test-artifacts/."""

import re
import signal
import time
import unittest

import harness
import screens
import site_boot

ACCENT = (0xFF, 0x7A, 0x18)  # the full progress bar and the filled retry button
MATCH = r"\[quenmar_lib::bridge\]\[INFO\] version 1\.38\.0\+1 \(matches the live changelog\)$"
MISMATCH = r"\[quenmar_lib::bridge\]\[WARN\] version mismatch: this build is 1\.38\.0\+1, the site is on 1\.39\.0$"
VERSION_RECORD = r"version 1\.38\.0\+1 \(matches|version mismatch"


def accent_pixels(session, window):
    return screens.count_colour(screens.window_pixels(session, window), ACCENT)


def wait_for_accent(session, window, low, high, timeout, what):
    """Waits until the window shows between `low` and `high` accent pixels."""
    return harness.wait_until(lambda: low <= accent_pixels(session, window) <= high, timeout, what)


# The full bar is 260 × 3 accent pixels; the probing sweep shows only a few,
# and the failed panel hides the bar and shows the filled retry button.
READY_PIXELS = (700, 1100)
FAILED_PIXELS = (1500, 20000)


class BootWindowTest(unittest.TestCase):
    def test_live_version_is_compared_and_the_ready_window_is_styled(self):
        cases = [
            ("entries carry the built version", {"entries": [{"version": "1.38.0+1"}]}, MATCH, "boot-ready"),
            ("items carry a newer version", {"items": [{"version": "1.39.0"}], "entries": [{"version": "9"}]},
             MISMATCH, "boot-ready-mismatch"),
        ]
        for name, changelog, record, shot in cases:
            with self.subTest(name), site_boot.BootSite(changelog=changelog, hold_pages=True) as site, \
                    harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
                client = session.start()
                session.wait_for_log(record, timeout=30)
                versions = [l for l in session.log_text().splitlines() if re.search(VERSION_RECORD, l)]
                self.assertEqual(len(versions), 1, session.log_text())

                # The game window is being built but its page is held, so the
                # boot window stays in its ready state.
                site.wait_for_request("GET", "/")
                window = session.wait_for_boot_window()
                self.assertEqual(session.window_geometry(window)["x"], (1600 - 620) // 2, "centred")
                self.assertEqual(session.window_geometry(window)["y"], (1000 - 380) // 2, "centred")
                self.assertRegex(session.window_property(window, "_MOTIF_WM_HINTS"),
                                 r"= 0x[0-9a-f]*[2367abef], 0x[0-9a-f]+, 0x0\b")
                wait_for_accent(session, window, *READY_PIXELS, 15, "the full progress bar")
                screens.save_screenshot(session, shot)

                # boot/ready carried the boot page's own user agent (a text
                # with spaces and slashes) to the game window.
                page_agent = site.user_agent_of("GET", "/api/changelog")
                self.assertIn(" ", page_agent)
                self.assertEqual(site.user_agent_of("GET", "/"), page_agent + " QuenmarDesktop/1.38.0+1")

                site.release_pages()
                session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] page load finished: ", timeout=30)
                harness.wait_until(lambda: not session.boot_windows(), 15, "the boot window to close")
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)

    def test_fallback_probe_reports_ready_without_a_version(self):
        for mode in ("error500", "bad_json"):
            with self.subTest(mode), site_boot.BootSite(changelog_mode=mode) as site, \
                    harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
                client = session.start()
                (_, probe), = site.wait_for_request("HEAD", "/")
                self.assertRegex(probe, r"^/\?_boot=\d+$")
                session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] loading " + re.escape(site.origin) + "/$",
                                     timeout=30)
                site.wait_for_request("GET", "/")
                session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] page load finished: ", timeout=30)
                self.assertNotRegex(session.log_text(), VERSION_RECORD)
                self.assertEqual(len(site.requests_of("GET", "/api/changelog")), 1)
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)

    def test_a_site_that_never_answers_gets_the_failure_panel_and_enter_tries_again(self):
        with site_boot.BootSite(changelog_mode="no_answer", root_answers=False) as site, \
                harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
            client = session.start()
            site.wait_for_request("GET", "/api/changelog")
            asked = time.monotonic()
            window = session.wait_for_boot_window()
            site.wait_for_request("HEAD", "/", timeout=30)
            fell_back = time.monotonic()
            # The page's timers cannot fire early; on a loaded machine they may fire late.
            self.assertGreater(fell_back - asked, 10, "the changelog request had its 12 s")
            wait_for_accent(session, window, *FAILED_PIXELS, 30, "the failure panel")
            self.assertGreater(time.monotonic() - fell_back, 10, "the fallback request had its 12 s")
            screens.save_screenshot(session, "boot-failed")

            self.assertFalse(site.requests_of("GET", "/"), "no game window")
            self.assertNotIn("loading ", session.log_text())

            # The browser button sits right of the filled retry button.
            session.install_url_handler()
            left, top, right, bottom = screens.colour_box(screens.window_pixels(session, window), 620, ACCENT)
            session.x_tool("xdotool", "mousemove", "--window", window, str(right + 30), str((top + bottom) // 2),
                           "click", "1")
            # The opener gets the origin in its normalised form.
            harness.wait_until(lambda: session.opened_urls() == [site.origin + "/"], 15, "the site in the browser")

            # Enter on the failed page probes again; the site now answers.
            site.changelog_mode = "json"
            site.changelog = {"entries": [{"version": "1.38.0+1"}]}
            session.x_tool("xdotool", "mousemove", "--window", window, "310", "60", "key", "Return")
            session.wait_for_log(MATCH, timeout=30)
            session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] page load finished: ", timeout=30)
            self.assertEqual(len(site.requests_of("GET", "/api/changelog")), 2)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_escape_and_the_close_button_quit_with_status_0(self):
        cases = [
            ("Escape", ["mousemove", "--window", "{w}", "310", "200", "key", "Escape"]),
            ("close button", ["mousemove", "--window", "{w}", str(620 - 21), "16", "click", "1"]),
        ]
        for name, action in cases:
            with self.subTest(name), site_boot.BootSite(changelog_mode="no_answer", root_answers=False) as site, \
                    harness.Session(env={"MAVO_ORIGIN": site.origin}) as session:
                client = session.start()
                # boot.js has installed its handlers once it probes.
                site.wait_for_request("GET", "/api/changelog")
                window = session.wait_for_boot_window()
                session.x_tool("xdotool", *[a.format(w=window) for a in action])
                self.assertEqual(client.wait(15), 0)


if __name__ == "__main__":
    harness.main()

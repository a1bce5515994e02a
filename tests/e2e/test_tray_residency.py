"""Residency in the tray while the Steam relay is live: the tray appears
when the backend confirms the pairing, closing the game window or the
page's quit hides it instead of ending the client, the boot page's quit is
refused, "Open Quenmar" brings the window back and the tray's Quit ends the
client with status 0. The tray is driven over D-Bus as a desktop panel
drives it."""

import os
import re
import signal
import time
import unittest

import harness
import screens
import site_steam
import tray_host

TOKEN = "trayTOKEN_0123456789-abcdef"
PAIRED = r"steam broker: paired and listening$"
TRAY_CREATED = r"\[quenmar_lib::tray\]\[INFO\] tray: created \(the client now stays resident for Steam\)$"
REFUSED_EXIT = r"\[quenmar_lib\]\[INFO\] staying resident for the Steam relay; quit from the tray icon$"
HIDDEN_BY_QUIT = r"\[INFO\] quit requested while the Steam relay is live - hiding to the tray$"
# A backend that repeats "ready" 5,000 times a second for 10 s.
FLOOD = {"flood": {"t": "ready"}, "rate": 5000, "for": 10}
# How late a page command may reach the client while the flood goes on, from
# the moment the page took it; generous for a loaded machine.
COMMAND_DEADLINE_S = 2.0
# How much the client may grow during the flood.
RSS_GROWTH_LIMIT_MIB = 48


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1)) / 1024


def map_state(session, window):
    m = re.search(r"Map State:\s+(\w+)", session.x_tool("xwininfo", "-id", window))
    return m.group(1) if m else None


def wait_map_state(session, window, state, what):
    harness.wait_until(lambda: map_state(session, window) == state, 20, what)


class TrayResidencyTest(unittest.TestCase):
    def test_hiding_to_the_tray_and_back_then_quit(self):
        with site_steam.SteamSite(script=[[{"send": {"t": "ready"}}]], expect_token=TOKEN) as site, \
                harness.Session() as session:
            client = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"steam broker: not paired yet")
            site.call("pairSteamBroker", TOKEN)
            session.wait_for_log(PAIRED, 40)
            session.wait_for_log(TRAY_CREATED)

            host = tray_host.TrayHost(session)
            host.wait_for_item()
            self.assertEqual(host.labels(), ["Steam: connected", "Open Quenmar", "Quit"])
            self.assertIn("Title = 'Quenmar'", host.properties())

            game = session.wait_for_game_window(only_visible=False)
            wait_map_state(session, game, "IsViewable", "the game window to show")

            site.call("quit")
            session.wait_for_log(HIDDEN_BY_QUIT)
            wait_map_state(session, game, "IsUnMapped", "the page's quit to hide the game window")
            # Hiding refreshes the tray, which now carries the ready tooltip.
            harness.wait_until(lambda: "Title = 'Quenmar — Steam ready'" in host.properties(), 10,
                               "the refreshed tooltip")
            self.assertEqual(host.labels(), ["Steam: connected", "Open Quenmar", "Quit"])
            self.assertIsNone(client.proc.poll())

            host.click("Open Quenmar")
            wait_map_state(session, game, "IsViewable", "Open Quenmar to show the game window")
            screens.save_screenshot(session, "tray-open-quenmar")

            session.close_window(game)
            wait_map_state(session, game, "IsUnMapped", "the close request to hide the game window")
            self.assertIsNone(client.proc.poll(), "closing the game window while resident keeps the client")

            host.click("Open Quenmar")
            wait_map_state(session, game, "IsViewable", "Open Quenmar to show the game window again")

            host.click("Quit", ends_client=True)
            self.assertEqual(client.wait(20), 0)
            self.assertNotIn("tray: the game window is gone", session.log_text())

    def test_tray_shows_connecting_once_the_connection_has_ended(self):
        script = [[{"send": {"t": "ready"}}, {"close": 1000}], []]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(TRAY_CREATED)
            # The second connection gets no "ready", so Steam is not connected.
            site.wait_for_message(1, "auth")
            game = session.wait_for_game_window(only_visible=False)
            wait_map_state(session, game, "IsViewable", "the game window to show")

            host = tray_host.TrayHost(session)
            host.wait_for_item()
            session.close_window(game)
            wait_map_state(session, game, "IsUnMapped", "the close request to hide the game window")
            harness.wait_until(lambda: host.labels() == ["Steam: connecting…", "Open Quenmar", "Quit"], 10,
                               "the refreshed status item")
            self.assertIn("Title = 'Quenmar'", host.properties())
            host.click("Quit", ends_client=True)
            self.assertEqual(client.wait(20), 0)

    def test_boot_page_quit_is_refused_while_resident(self):
        with site_steam.SteamSite(script=[[{"send": {"t": "ready"}}]], expect_token=TOKEN) as site, \
                harness.Session() as session:
            # The game page never loads, so the boot window stays up.
            site.hold_game_page = True
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"steam broker: resuming a stored pairing$")
            session.wait_for_log(TRAY_CREATED)
            boot = session.wait_for_boot_window(30, only_visible=False)
            wait_map_state(session, boot, "IsViewable", "the boot window to show")

            # The boot page may not listen for keys yet at the first press.
            for attempt in range(10):
                session.x_tool("xdotool", "windowfocus", boot)
                session.x_tool("xdotool", "key", "Escape")
                try:
                    session.wait_for_log(REFUSED_EXIT, 3)
                    break
                except AssertionError:
                    if attempt == 9:
                        raise
            self.assertIsNone(client.proc.poll(), "boot/quit while resident keeps the client")
            self.assertEqual(map_state(session, boot), "IsViewable")

            host = tray_host.TrayHost(session)
            host.wait_for_item()
            host.click("Quit", ends_client=True)
            self.assertEqual(client.wait(20), 0)

    def test_a_backend_that_repeats_ready_does_not_hold_the_event_loop(self):
        script = [[{"send": {"t": "ready"}}, {"await": "flood"}, FLOOD]]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            # In a sanitizer build freed memory is held back for a while, which
            # the client's size would show; a small quarantine keeps the measure
            # to what the client itself keeps. Other builds ignore the setting.
            asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=4",
                                          "thread_local_quarantine_size_kb=256"]))
            client = session.start(env=site_steam.steam_env(site, session) | {"ASAN_OPTIONS": asan})
            session.wait_for_log(TRAY_CREATED, 40)
            game = session.wait_for_game_window(only_visible=False)
            wait_map_state(session, game, "IsViewable", "the game window to show")
            # The page takes its calls: one before the flood.
            site.call("openExternal", "http://[bad/0")
            session.wait_for_log(r"refusing to open unparseable url: http://\[bad/0$", 30, text=client.stdout)
            before = rss_mib(client.proc.pid)

            site.release("flood")
            started = time.monotonic()
            # Page commands at 2.5 s, 5 s and 7.5 s into the flood: each one
            # logs a refusal of its unparseable address on the event loop.
            delays = []
            for i in range(1, 4):
                time.sleep(max(0.0, started + 2.5 * i - time.monotonic()))
                site.call("openExternal", "http://[bad/%d" % i)
                site.wait_calls_taken(10)
                taken = site.calls_taken_at[-1]
                session.wait_for_log(r"refusing to open unparseable url: http://\[bad/%d$" % i, 30,
                                     text=client.stdout)
                delays.append(time.monotonic() - taken)
            flooded = harness.wait_until(lambda: site.events_of("flooded"), 30, "the end of the flood")[0]
            self.assertGreater(flooded["sent"], 10000, "the stand-in could not flood")
            growth = rss_mib(client.proc.pid) - before
            seen = "commands after %s s, the client grew by %.0f MiB" % (["%.2f" % d for d in delays], growth)
            self.assertLess(max(delays), COMMAND_DEADLINE_S, seen)
            self.assertLess(growth, RSS_GROWTH_LIMIT_MIB, seen)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

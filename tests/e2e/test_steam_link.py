"""The Steam link end to end: the game page pairs the client, the relay
connects to the backend with the site's Origin and the `auth` message,
ticket requests are answered through the development sidecar, a new start
resumes the stored pairing, and a rejected pairing (close 4001) removes the
token file and stops the relay."""

import signal
import unittest

import harness
import site_steam

TOKEN = "pairTOKEN_0123456789-abcdef"
START = r"Quenmar 1\.38\.0\+1 starting; origin "
PAIRED = r"\[quenmar_lib::steam\]\[INFO\] steam broker: paired and listening$"

GOOD_REQUEST = {"t": "steam_ticket_req", "id": "r1", "challenge": 2 ** 32 - 5, "server": "10.0.0.7:27015",
                "steamid": "76561198000000001", "secure": 1, "gamedir": "lumbra"}
FAILING_REQUEST = {"t": "steam_ticket_req", "id": "r2", "challenge": 9, "server": "10.0.0.8:27015"}


class SteamLinkTest(unittest.TestCase):
    def test_pairing_tickets_resumption_and_rejection(self):
        script = [
            # First run: paired by the game page.
            [{"send": {"t": "ready"}}, {"send": GOOD_REQUEST}, {"expect": "steam_ticket_res", "timeout": 15}],
            # Second run: resumed from the token file, with a sidecar that
            # answers garbage, which answers no request, then the backend
            # rejects the pairing.
            [{"send": {"t": "ready"}}, {"send": FAILING_REQUEST}, {"expect": "steam_ticket_res", "timeout": 15},
             {"close": 4001}],
        ]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            first = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"steam broker: not paired yet")
            site.call("pairSteamBroker", TOKEN)
            session.wait_for_log(r"steam broker: pairing token received \(%d bytes\)$" % len(TOKEN), 40)

            opened = site.wait_for_connection(0)
            self.assertEqual(opened["origin"], site.origin)
            # The connection is recorded before its first message arrives.
            site.wait_for_message(0, "auth")
            self.assertEqual(site.raw_messages(0)[0], site_steam.auth_message(TOKEN))
            session.wait_for_log(PAIRED)
            self.assertEqual(site_steam.read_token(session), TOKEN.encode())
            self.assertEqual(site_steam.token_mode(session), 0o600)

            site.wait_for_message(0, "steam_ticket_res")
            self.assertEqual(site.raw_messages(0)[1], site_steam.compact({
                "challenge": -5, "id": "r1", "t": "steam_ticket_res",
                "ticket": site_steam.ticket_of("10.0.0.7:27015")}))
            self.assertEqual(site_steam.sidecar_frames(session), [
                "sb_gamedir ferro", "sb_gamedir lumbra", "sb_connect 10.0.0.7:27015 76561198000000001 1 -5"])
            self.assertFalse(site.events_of("bad_auth") + site.events_of("rejected"))

            # A game directory from the page reaches the running sidecar.
            site.call("steamGamedir", "ferro_test")
            harness.wait_until(lambda: "sb_gamedir ferro_test" in site_steam.sidecar_frames(session), 20,
                               "the page's game directory at the sidecar")

            first.signal(signal.SIGTERM)
            self.assertEqual(first.wait(20), 0)

            second = session.start(env=site_steam.steam_env(site, session, mode="garbage"))
            session.wait_for_log(r"\[INFO\] steam broker: resuming a stored pairing$", text=second.stdout)
            site.wait_for_connection(1)
            site.wait_for_message(1, "auth")
            self.assertEqual(site.raw_messages(1)[0], site_steam.auth_message(TOKEN))
            site.wait_for_message(1, "steam_ticket_res")
            self.assertEqual(site.raw_messages(1)[1], site_steam.compact({
                "challenge": 9, "err": "the broker did not answer", "id": "r2", "t": "steam_ticket_res"}))

            session.wait_for_log(r"\[WARN\] steam broker: pairing rejected - clearing the stored token$",
                                 text=second.stdout)
            session.wait_for_log(r"\[INFO\] steam broker: relay stopped$", text=second.stdout)
            with self.assertRaises(FileNotFoundError):
                site_steam.read_token(session)
            self.assertEqual(len(site.events_of("open")), 2, "no connection after the rejection")

            # With the relay stopped the client is no longer resident:
            # closing the game window ends it.
            game = session.wait_for_game_window()
            session.close_window(game)
            self.assertEqual(second.wait(20), 0)
            self.assertNotIn("staying resident", second.stdout())

    def test_relay_reconnects_after_a_close_and_a_draining_backend(self):
        script = [[{"send": {"t": "ready"}}, {"close": 1000}], [{"send": {"t": "draining"}}], [{"close": None}], []]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"\[INFO\] steam broker: relay closed \(code 1000\), reconnecting$")
            session.wait_for_log(r"\[INFO\] steam broker: central is draining, reconnecting$")
            session.wait_for_log(r"\[INFO\] steam broker: relay closed \(code 0\), reconnecting$")
            site.wait_for_message(3, "auth")
            for conn in range(4):
                self.assertEqual(site.raw_messages(conn)[0],
                                 site_steam.auth_message(TOKEN), conn)
            self.assertEqual(site_steam.sidecar_frames(session), ["sb_gamedir ferro"], "one sidecar for all")
            self.assertNotIn("relay session ended", session.log_text())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

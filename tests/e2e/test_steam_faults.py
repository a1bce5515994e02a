"""Faults on the Steam link end to end: the backend drops the relay's TCP
connection in the middle of a message, and the sidecar exits while it mints
a ticket. In both the client logs what went wrong, keeps running and keeps
what it held: the relay reconnects with the same stored token, and the
backend gets an answer for every ticket request."""

import json
import re
import signal
import unittest

import harness
import site_steam

TOKEN = "pairTOKEN_faults-0123456789"
RELAY_ENDED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: relay session ended: (.+)$"
PAIRED = r"\[quenmar_lib::steam\]\[INFO\] steam broker: paired and listening$"


def ticket_request(request_id, server, challenge=7):
    return {"t": "steam_ticket_req", "id": request_id, "challenge": challenge, "server": server,
            "steamid": "76561198000000002", "secure": 1}


def log_seconds(match):
    """Seconds of the day of the log line a match was found in."""
    h, m, s = re.match(r"^\[[^]]+\]\[(\d+):(\d+):(\d+)\]", match.string).groups()
    return int(h) * 3600 + int(m) * 60 + int(s)


def answers(site, conn):
    return [m for m in site.messages(conn) if isinstance(m, dict) and m.get("t") == "steam_ticket_res"]


class RelayDropTest(unittest.TestCase):
    def test_connection_lost_mid_message_is_logged_and_the_relay_resumes_with_the_same_token(self):
        # Long enough that half of it is a real piece of a message.
        request = ticket_request("lost", "10.0.0.9:27015") | {"gamedir": "x" * 300}
        script = [
            # A FIN after half a frame, then a TCP reset after half a frame.
            [{"send": {"t": "ready"}}, {"drop_mid_message": json.dumps(request)}],
            [{"send": {"t": "ready"}}, {"drop_mid_message": json.dumps(request), "reset": True}],
            # The third connection still gets its tickets minted.
            [{"send": {"t": "ready"}}, {"send": ticket_request("after", "10.0.0.7:27015", -5)},
             {"expect": "steam_ticket_res", "timeout": 30}],
        ]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session))
            site.wait_for_message(2, "steam_ticket_res", timeout=60)

            log = session.log_text()
            ended = [m for m in map(re.compile(RELAY_ENDED).search, log.splitlines()) if m]
            self.assertEqual([m.group(1) for m in ended],
                             ["read failed: End of file", "read failed: Connection reset by peer"], log)
            paired = [m for m in map(re.compile(PAIRED).search, log.splitlines()) if m]
            self.assertEqual(len(paired), 3, log)
            # The pauses of the back-off (2 s, then 4 s) come before each new
            # connection; the log's clock shows whole seconds only.
            for failure, reconnected, pause in ((ended[0], paired[1], 2), (ended[1], paired[2], 4)):
                self.assertGreaterEqual((log_seconds(reconnected) - log_seconds(failure)) % 86400, pause - 1, log)
            self.assertNotIn("[ERROR]", log)

            for conn in range(3):
                self.assertEqual(site.raw_messages(conn)[0], site_steam.auth_message(TOKEN), conn)
            self.assertEqual(answers(site, 2), [{"challenge": -5, "id": "after", "t": "steam_ticket_res",
                                                 "ticket": site_steam.ticket_of("10.0.0.7:27015")}])
            # The half-read request reached nobody: the sidecar saw only its start-up
            # directory and the one whole request.
            self.assertEqual(site_steam.sidecar_frames(session),
                             ["sb_gamedir ferro", "sb_connect 10.0.0.7:27015 76561198000000002 1 -5"])
            self.assertEqual(site_steam.read_token(session), TOKEN.encode())
            self.assertEqual(len(site.events_of("dropped_mid_message")), 2)

            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


class SidecarExitTest(unittest.TestCase):
    def run_mints(self, mode, first_error):
        """One run with the sidecar in `mode`: the first mint meets the sidecar
        going away, and a later one meets the sidecar that is gone."""
        script = [[{"send": {"t": "ready"}},
                   {"send": ticket_request("first", "10.0.0.1:27015")}, {"expect": "steam_ticket_res", "timeout": 30},
                   {"send": ticket_request("later", "10.0.0.2:27015")}, {"expect": "steam_ticket_res", "timeout": 30}]]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.steam_env(site, session, mode=mode))
            harness.wait_until(lambda: len(answers(site, 0)) == 2, 60, "answers to both ticket requests")

            # No sidecar is started again while the relay lives, so the later
            # request finds the pipe to the exited sidecar closed.
            self.assertEqual(answers(site, 0), [
                {"challenge": 7, "err": first_error, "id": "first", "t": "steam_ticket_res"},
                {"challenge": 7, "err": "Broken pipe (os error 32)", "id": "later", "t": "steam_ticket_res"},
            ])
            session.wait_for_log(r"\[WARN\] steam broker: mint for 10\.0\.0\.1:27015 failed: %s$"
                                 % re.escape(first_error))
            session.wait_for_log(r"\[WARN\] steam broker: mint for 10\.0\.0\.2:27015 failed: "
                                 r"Broken pipe \(os error 32\)$")
            self.assertEqual(site_steam.sidecar_frames(session),
                             ["sb_gamedir ferro", "sb_connect 10.0.0.1:27015 76561198000000002 1 7"])
            log = session.log_text()
            self.assertEqual(log.count("steam broker: sidecar up"), 1, log)
            self.assertNotIn("relay session ended", log)
            self.assertNotIn("frame error", log)

            # The relay and its connection live on; the client still answers.
            self.assertFalse(site.events_of("closed"))
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_sidecar_exits_after_reading_the_mint_request(self):
        self.run_mints("exit", "the broker exited")

    def test_sidecar_exits_halfway_through_its_answer_frame(self):
        self.run_mints("exit_midframe", "the broker exited")


if __name__ == "__main__":
    harness.main()

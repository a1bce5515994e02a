"""Discord presence from start to quit, against the fake Discord client on
the session's runtime directory: the default card right after connecting,
a card from the game page, the route card of the play page, the page
withdrawing and resuming its presence, and the clear and close at quit.

Sets after the first are spaced 15 s apart by the client, so each step
waits for its recorded frame with a bounded time-out instead of sleeping.
"""

import json
import re
import time
import unittest

import harness
import presence_checks as checks
from fake_discord import OP_HANDSHAKE

SPACING = 15.0
# Longer than the spacing, with room for a loaded machine.
SET_TIMEOUT = 25.0
ROUTE_ACTIVITY = {
    "assets": {"large_image": "icon", "small_image": "lumbra", "small_text": "Lumbrana"},
    "details": "Connecting to a server",
}
LONG_DETAILS = "Zugspitze \u2014 " + "\u00e9" * 140


def page_card(origin):
    """A card that uses every member, with text the client trims and cuts."""
    return {
        "v": 1,
        "details": "  " + LONG_DETAILS + "\t",
        "state": "Co-op \u2713 2 of 8",
        "largeImage": origin.replace("http://", "https://") + "/img/maps/zugspitze.png#big",
        "largeText": "Zugspitze",
        "smallImage": "lumbra",
        "smallText": "Lumbrana",
        "joinUrl": "https://join.example.net/s/127.0.0.1:27015",
        "start": 1700000000123,
        "partySize": 2,
        "partyMax": 8,
        "extra": "ignored",
    }


def page_activity(origin):
    return {
        "assets": {
            "large_image": origin.replace("http://", "https://") + "/img/maps/zugspitze.png#big",
            "large_text": "Zugspitze",
            "small_image": "lumbra",
            "small_text": "Lumbrana",
        },
        "buttons": [{"label": "Join server", "url": "https://join.example.net/s/127.0.0.1:27015"}],
        "details": LONG_DETAILS[:128],
        "party": {"size": [2, 8]},
        "state": "Co-op \u2713 2 of 8",
        "timestamps": {"start": 1700000000123},
    }


class PresenceFlowTest(unittest.TestCase):
    def nth_command(self, fake, n, timeout=SET_TIMEOUT):
        return checks.nth_command(self, fake, n, timeout)

    def check_command(self, frame, activity, pid):
        checks.check_command(self, frame, activity, pid)

    def test_cards_from_start_to_quit(self):
        with checks.presence_world() as (site, session, fake):
            client = session.start()
            pid = client.proc.pid

            # The handshake, then the default card at once.
            self.assertTrue(fake.wait_for(lambda frames: frames, 20), "no connection")
            hello = fake.frames[0]
            self.assertEqual(hello["op"], OP_HANDSHAKE)
            self.assertEqual(hello["raw"], b'{"client_id":"12345678901234567","v":1}')
            first = self.nth_command(fake, 1, timeout=10)
            self.check_command(first, checks.DEFAULT_ACTIVITY, pid)
            session.wait_for_log(r"\[quenmar_lib::discord\]\[INFO\] discord: presence worker up \(application "
                                 + checks.APP_ID + r"\)$")
            session.wait_for_log(r"\[quenmar_lib::discord\]\[INFO\] discord: connected$")
            session.wait_for_log(r'\[INFO\] discord: presence details="In the main menu" state=""$')

            # The game page's card; the route card of "/" equals the default
            # card already shown, so it costs no exchange.
            self.assertTrue(site.wait_for_poll("/"), "the game page has no desktop interface")
            site.push("mavoDesktop.setPresence(%s);" % json.dumps(page_card(site.origin)))
            second = self.nth_command(fake, 2)
            self.check_command(second, page_activity(site.origin), pid)
            self.assertGreaterEqual(second["at"] - first["at"], SPACING - 0.5)
            session.wait_for_log(re.escape('[INFO] discord: presence details="%s" state="Co-op \u2713 2 of 8"'
                                           % LONG_DETAILS[:128]) + "$")

            # The play page with a server and the second game.
            site.push("location.href = '/play?connect=127.0.0.1%3A27015&mod=lumbra';", last=True)
            third = self.nth_command(fake, 3)
            self.check_command(third, ROUTE_ACTIVITY, pid)
            self.assertGreaterEqual(third["at"] - second["at"], SPACING - 0.5)

            # The page withdraws its presence: cleared at once, inside the spacing.
            site.wait_for_poll("/play?connect=")
            asked = time.monotonic()
            site.push("mavoDesktop.clearPresence();")
            fourth = self.nth_command(fake, 4, timeout=10)
            self.check_command(fourth, None, pid)
            self.assertLess(fourth["at"] - asked, 5.0, "a clear does not wait for the spacing")
            session.wait_for_log(r"\[INFO\] discord: presence cleared$")

            # Resumed: the route card again, once the spacing from the clear is over.
            site.push("mavoDesktop.resumePresence();")
            fifth = self.nth_command(fake, 5)
            self.check_command(fifth, ROUTE_ACTIVITY, pid)
            self.assertGreaterEqual(fifth["at"] - fourth["at"], SPACING - 0.5)

            # Quit: the activity is cleared and the connection closed before the process ends.
            asked = time.monotonic()
            site.push("mavoDesktop.quit();", last=True)
            self.assertEqual(client.wait(20), 0)
            ended = time.monotonic()
            checks.check_cleared_and_closed(self, fake, 6, pid, ended)
            self.assertLess(fake.frames[-1]["at"] - asked, 1.5 + 3.0)


if __name__ == "__main__":
    harness.main()

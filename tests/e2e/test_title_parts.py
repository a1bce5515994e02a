"""Commands far longer than one document title, end to end: the page script
sends them in numbered parts and the client joins them before it acts. A
pairing token of the longest length that the page interface accepts pairs
the relay, and presence cards of several titles' length, one of them full of
characters outside ASCII, reach Discord with every text intact."""

import json
import signal
import string
import unittest

import harness
import presence_checks as checks
import site_steam

# The longest token the page interface accepts, made of every character it allows.
LONG_TOKEN = ((string.ascii_letters + string.digits + "_-") * 47)[:3000]
PAIRED = r"\[quenmar_lib::steam\]\[INFO\] steam broker: paired and listening$"
# The most of a page card that the client takes, in bytes of UTF-8 JSON.
CARD_BYTES = 2048
# The most the page interface lets a card be, in UTF-16 code units of JSON.
CARD_UNITS = 2048


def json_text(card):
    """The card's JSON text as the page's JSON.stringify writes it."""
    return json.dumps(card, separators=(",", ":"), ensure_ascii=False)


def utf16_units(text):
    return len(text.encode("utf-16-le")) // 2


def text_of(words, length=128):
    """A card text of exactly `length` characters, the most the client keeps,
    with no white space at either end (which the client would trim)."""
    text = (words * length)[:length]
    assert len(text) == length and text == text.strip(), text
    return text


def card_and_activity(origin, details, state, large_text, small_text, pad_to=None):
    https = origin.replace("http://", "https://")
    card = {
        "v": 1,
        "details": details,
        "state": state,
        "largeImage": https + "/img/maps/" + "z" * 150 + ".png",
        "largeText": large_text,
        "smallImage": "lumbra",
        "smallText": small_text,
        "joinUrl": "https://join.example.net/s/" + "s" * 420,
    }
    if pad_to is not None:
        # A member the client ignores makes up the rest.
        card["extra"] = ""
        card["extra"] = "e" * (pad_to - utf16_units(json_text(card)))
    activity = {
        "assets": {"large_image": card["largeImage"], "large_text": large_text, "small_image": "lumbra",
                   "small_text": small_text},
        "buttons": [{"label": "Join server", "url": card["joinUrl"]}],
        "details": details,
        "state": state,
    }
    return card, activity


class TitlePartsTest(unittest.TestCase):
    def test_a_token_of_the_longest_length_pairs_the_relay(self):
        script = [[{"send": {"t": "ready"}}]]
        with site_steam.SteamSite(script=script, expect_token=LONG_TOKEN) as site, harness.Session() as session:
            client = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"steam broker: not paired yet")
            site.call("pairSteamBroker", LONG_TOKEN)
            session.wait_for_log(r"steam broker: pairing token received \(3000 bytes\)$", 40)
            site.wait_for_message(0, "auth")
            self.assertEqual(site.raw_messages(0)[0], site_steam.auth_message(LONG_TOKEN))
            session.wait_for_log(PAIRED)
            self.assertEqual(site_steam.read_token(session), LONG_TOKEN.encode())
            self.assertFalse(site.events_of("bad_auth"))
            self.assertNotIn("[quenmar_lib::game][WARN]", session.log_text())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_cards_of_several_titles_reach_discord_whole(self):
        with checks.presence_world() as (site, session, fake):
            client = session.start()
            pid = client.proc.pid
            checks.check_command(self, checks.nth_command(self, fake, 1, 20), checks.DEFAULT_ACTIVITY, pid)
            self.assertTrue(site.wait_for_poll("/"), "the game page has no desktop interface")

            # At the page interface's own limit, in ASCII.
            longest = card_and_activity(site.origin, text_of("Zugspitze-freight-run-"), text_of("Co-op-2-of-8/"),
                                        text_of("North-face-"), text_of("Lumbrana-"), pad_to=CARD_UNITS)
            self.assertEqual(utf16_units(json_text(longest[0])), CARD_UNITS)
            # Texts of two-byte characters and of characters outside the basic
            # plane, as large as the client takes a card.
            wide = card_and_activity(site.origin, text_of("Товарный поезд на Цугшпитце, "),
                                     text_of("Συνεργασία 2 από 8 🚂 "), text_of("Nordwand-Grüße über Öl-Äcker "),
                                     text_of("Lumbraña—ñandú "))
            self.assertLessEqual(len(json_text(wide[0]).encode()), CARD_BYTES)
            texts = "".join(wide[0][k] for k in ("details", "state", "largeText", "smallText"))
            self.assertGreater(sum(1 for c in texts if ord(c) > 0x7F), 200)
            self.assertGreater(utf16_units(json_text(wide[0])), 1000)

            for n, (card, activity) in enumerate([longest, wide], start=2):
                site.push("mavoDesktop.setPresence(%s);" % json.dumps(card))
                checks.check_command(self, checks.nth_command(self, fake, n, 25), activity, pid)
            log = session.log_text()
            self.assertNotIn("[quenmar_lib::game][WARN]", log)
            self.assertNotIn("ignoring presence card", log)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

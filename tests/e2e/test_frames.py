"""Frames inside the game page are not the game window: they load any
site's pages in place and never reach the desktop, fullscreen or the command
channels; only the site's own committed main-frame document sends commands,
and nothing is downloaded. A second server on another loopback address
stands for a third party."""

import os
import time

import harness
import presence_checks
import site_game
from fake_discord import FakeDiscord
from window_manager import is_fullscreen

UNTRUSTED_NAV = "ignoring bridge command navigation from untrusted document origin"
UNTRUSTED_TITLE = "ignoring title bridge command from untrusted document origin"
TOKEN = "FramedTokenAbcdefgh123"
PLAIN = b"<!doctype html><html><body>third party</body></html>"


class ThirdParty(harness.FakeSite):
    def __init__(self):
        super().__init__(host="127.0.0.2")

    def routes(self):
        plain = lambda h: self.send(h, 200, "text/html; charset=utf-8", PLAIN)
        return {"/embed": plain, "/away": plain, "/attachment": self.attachment}

    def attachment(self, handler):
        self.send(handler, 200, "text/plain", b"secret", {"Content-Disposition": 'attachment; filename="report.txt"'})


class FrameSite(site_game.GameSite):
    def routes(self):
        routes = super().routes()
        routes["/framed"] = lambda h: self.send(h, 200, "text/html; charset=utf-8", PLAIN)
        routes["/attachment"] = ThirdParty.attachment.__get__(self)
        return routes


class FramesTest(site_game.GameWindowCase):
    def setUp(self):
        self.site = FrameSite()
        self.other = ThirdParty()
        self.addCleanup(self.site.stop)
        self.addCleanup(self.other.stop)
        self.session = harness.Session(env={"MAVO_ORIGIN": self.site.origin,
                                            "MAVO_DISCORD_CLIENT_ID": presence_checks.APP_ID})
        self.session.__enter__()
        self.addCleanup(self.session.close)
        self.discord = FakeDiscord(self.session.discord_socket())
        self.discord.__enter__()
        self.addCleanup(self.discord.stop)
        self.open_game()

    def add_body(self, html):
        self.insert_html(html, "beforeend")

    def test_off_site_frames_load_in_place_while_the_window_stays_on_the_site(self):
        site, other, session = self.site, self.other, self.session
        self.add_body(f"<iframe src='{other.origin}/embed'></iframe>")
        harness.wait_until(lambda: other.requested("/embed"), 20, "the frame's request at the third party")
        # A frame navigating itself elsewhere stays in its frame too.
        site.run_js(f"document.querySelector('iframe').src = '{other.origin}/embed?again=1'; report('moved', 1)")
        site.wait_report("moved")
        harness.wait_until(lambda: len(other.requested("/embed")) >= 2, 20, "the frame's second address")

        # The main frame's own off-site navigation still goes to the browser,
        # without any request from the game window.
        site.run_js(f"location.href = '{other.origin}/away'")
        harness.wait_until(session.opened_urls, 20, "an address at the desktop's browser")
        self.assertEqual(session.opened_urls(), [f"{other.origin}/away"])
        self.assertEqual(other.requested("/away"), [])
        site.run_js("report('where', location.href)")
        self.assertEqual(site.wait_report("where"), site.origin + "/")
        log = session.log_text()
        self.assertEqual(log.count("page load finished"), 1, log)
        self.assertNotIn("fullscreen", log)
        self.finish()

    def test_a_same_site_frame_on_the_play_page_keeps_it_fullscreen_and_its_card(self):
        site, session, discord = self.site, self.session, self.discord
        details = lambda: [a and a.get("details") for a in discord.activities()]
        self.assertTrue(discord.wait_for(lambda frames: details(), 20), "no first card")
        site.set_page("/play", body="<iframe src='/framed'></iframe>")
        site.run_js("location.href = '/play'")
        session.wait_for_log(r"\[quenmar_lib::game\]\[INFO\] entering fullscreen$")
        site.wait_request("/framed")
        site.wait_loaded("/play")
        harness.wait_until(lambda: is_fullscreen(session, self.game), 15, "the window to be fullscreen")
        time.sleep(2.2)  # well past the 700 ms after which a counted navigation would leave fullscreen
        self.assertTrue(is_fullscreen(session, self.game))
        self.assertNotIn("leaving fullscreen", session.log_text())
        # The play page's card reaches Discord after the pacing, and no card
        # of the frame's address follows it.
        self.assertTrue(discord.wait_for(lambda frames: len(details()) >= 2, 25), details())
        self.assertEqual(details()[1], "Finding a server")
        self.assertFalse(discord.wait_for(lambda frames: len(details()) >= 3, 18), details())
        self.finish()

    def test_frames_of_every_kind_cannot_send_commands(self):
        site, session = self.site, self.session
        go = f"location.href = 'mavocmd://steam/pair?token={TOKEN}'"
        title = "document.title = 'mavocmd:app/minimize'"
        doc = f"<script>setTimeout(() => {{ {title}; }}, 50); setTimeout(() => {{ {go}; }}, 150);</script>"
        self.add_body(f"<iframe sandbox='allow-scripts' srcdoc=\"{doc}\"></iframe>")
        self.add_body(f"<iframe src=\"data:text/html,{doc}\"></iframe>")
        site.run_js(f"const f = document.createElement('iframe');"
                    f"f.src = URL.createObjectURL(new Blob([{doc!r}], {{type: 'text/html'}}));"
                    "document.body.appendChild(f); report('blob', true)")
        site.wait_report("blob")
        harness.wait_until(lambda: session.log_text().count(UNTRUSTED_NAV) >= 3, 20, "three refused frames")
        time.sleep(0.5)
        log = session.log_text()
        self.assertEqual(log.count(UNTRUSTED_NAV), 3, log)
        self.assertNotIn("pairing token", log)
        self.assertNotIn(UNTRUSTED_TITLE, log)  # a frame's title is not the document's
        token = os.path.join(session.path("config"), harness.IDENTIFIER, "steam-broker.token")
        self.assertFalse(os.path.exists(token))
        self.finish()

    def test_commands_wait_for_the_commit_of_a_load_the_shell_started(self):
        site, session = self.site, self.session
        spam = ("let n = 0; setInterval(() => { n++;"
                " document.title = n % 2 ? 'mavocmd:app/diag?spam=' + n : 'Quenmar'; }, 40); report('spam', 1)")
        site.run_js(spam)
        site.wait_report("spam")
        dispatched = lambda: session.log_text().count("webview capabilities: spam=")
        harness.wait_until(lambda: dispatched() >= 2, 20, "commands of the site's document")
        release = site.hold("/play")
        self.addCleanup(release.set)
        session.run("mavo://10.0.0.5:27015", timeout=20)
        site.wait_request("/play")
        before = dispatched()
        refused = lambda: session.log_text().count(UNTRUSTED_TITLE)
        harness.wait_until(lambda: refused() >= 10, 20, "the old document's commands to be refused")
        release.set()
        site.wait_loaded("/play")
        self.assertEqual(dispatched(), before, session.log_text())
        self.finish()

    def test_clipboard_and_microphone_only_for_the_sites_own_document(self):
        site = self.site
        mic = "(await navigator.permissions.query({name: 'microphone'})).state"
        site.run_js("const t = document.createElement('textarea'); document.body.appendChild(t);"
                    "t.value = 'copied-text'; t.select(); const c = document.execCommand('copy');"
                    "t.value = ''; t.focus(); const p = document.execCommand('paste');"
                    f"report('site', [c, p, t.value, {mic}])")
        self.assertEqual(site.wait_report("site"), [True, True, "copied-text", "granted"])
        # A document the page makes itself reads nothing and may not listen.
        doc = ("<textarea id=t></textarea><script>setTimeout(async () => {"
               "const t = document.getElementById('t'); t.focus(); const p = document.execCommand('paste');"
               f"const m = {mic};"
               f"fetch('{site.origin}/report?k=blob&v=' + encodeURIComponent(JSON.stringify([p, t.value, m])));"
               "}, 300);</script>")
        site.run_js(f"location.href = URL.createObjectURL(new Blob([{doc!r}], {{type: 'text/html'}}))")
        pasted, text, microphone = site.wait_report("blob")
        self.assertEqual((pasted, text), (False, ""))
        self.assertIn(microphone, ("denied", "prompt"))  # the engine may show "prompt" for a refusal
        self.finish()

    def test_attachments_are_not_downloaded(self):
        site, other, session = self.site, self.other, self.session
        self.add_body(f"<iframe src='{other.origin}/attachment'></iframe>")
        session.wait_for_log(r"\[quenmar_lib::game\]\[WARN\] cancelled a download in the game window: "
                             + f"{other.origin}/attachment$".replace(".", r"\."))
        site.run_js("location.href = '/attachment'")
        session.wait_for_log(r"\[quenmar_lib::game\]\[WARN\] cancelled a download in the game window: "
                             + f"{site.origin}/attachment$".replace(".", r"\."))
        harness.wait_until(lambda: len(session.opened_urls()) >= 2, 20, "the downloads at the browser")
        self.assertEqual(sorted(session.opened_urls()), sorted([f"{other.origin}/attachment",
                                                                f"{site.origin}/attachment"]))
        written = [os.path.join(d, f) for d, _, files in os.walk(session.root) for f in files
                   if f.startswith("report")]
        self.assertEqual(written, [])
        self.finish()


if __name__ == "__main__":
    harness.main()

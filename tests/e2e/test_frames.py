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


class FrameSite(site_game.GameSite):
    def routes(self):
        routes = super().routes()
        routes["/framed"] = lambda h: self.send(h, 200, "text/html; charset=utf-8", PLAIN)
        routes["/attachment"] = site_game.ThirdParty.attachment
        return routes


class FramesTest(site_game.GameWindowCase):
    def setUp(self):
        self.site = FrameSite()
        self.other = site_game.ThirdParty(self.site)
        self.other.set_page("/embed", "third party")
        self.other.set_page("/away", "third party")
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

    def test_the_committed_documents_commands_run_while_a_load_the_shell_started_is_pending(self):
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
        # The site's document is still the one shown, and its commands count.
        harness.wait_until(lambda: dispatched() >= before + 10, 20, "the site's commands during the load")
        release.set()
        site.wait_loaded("/play")
        self.assertNotIn(UNTRUSTED_TITLE, session.log_text())
        self.finish()

    def click(self, x, y):
        self.session.x_tool("xdotool", "mousemove", "--window", self.game, str(x), str(y), "click", "1")

    def test_only_the_sites_document_reads_the_clipboard_and_only_at_the_players_gesture(self):
        site, other, session = self.site, self.other, self.session
        box = "position:fixed;top:0;width:300px;height:150px;border:0;"
        read = ("const read = (k) => navigator.clipboard.readText().then((t) => tell(k, t),"
                " (e) => tell(k, 'refused: ' + e.name));")
        write = ("navigator.clipboard.writeText('the frame\\'s text').then(() => tell('frame wrote', true),"
                 " (e) => tell('frame wrote', e.name))")
        other.set_page("/reader", "<div style='position:fixed;inset:0'></div><script>" + read +
                       "addEventListener('message', () => read('frame'));"
                       "document.addEventListener('click', () => { read('frame clicked'); " + write + "; });</script>")
        site.set_page("/clip", body=(
            f"<button id=copy style='{box}left:0'>copy</button>"
            f"<textarea id=field style='{box}left:320px'></textarea>"
            f"<button id=read style='{box}left:640px'>read</button>"
            f"<iframe src='{other.origin}/reader' style='{box}left:960px'></iframe>"
            "<script>" + read.replace("tell(k", "report(k") +
            "copy.onclick = () => navigator.clipboard.writeText('copied-text').then(() => report('copied', true),"
            " (e) => report('copied', e.name));"
            "field.oninput = () => report('pasted', field.value);"
            "document.getElementById('read').onclick = () => read('site clicked');</script>"))
        site.run_js("location.href = '/clip'")
        site.wait_loaded("/clip")
        other_ready = lambda: other.requested("/reader")
        harness.wait_until(other_ready, 20, "the frame")
        # The site's script alone neither copies nor reads.
        site.run_js("const c = document.execCommand('copy'); read('site script'); report('script copy', c)")
        self.assertEqual(site.wait_report("script copy"), False)
        self.assertEqual(site.wait_report("site script"), "refused: NotAllowedError")
        # The site's copy button, pressed by the player.
        self.click(150, 75)
        self.assertEqual(site.wait_report("copied"), True)
        # The player's paste into a field of the site.
        session.x_tool("xdotool", "windowactivate", "--sync", self.game)
        self.click(470, 75)
        site.run_js("field.focus(); report('focused', document.activeElement === field)")
        self.assertTrue(site.wait_report("focused"))
        session.x_tool("xdotool", "key", "ctrl+v")
        self.assertEqual(site.wait_report("pasted"), "copied-text")
        # A frame reads nothing without a gesture, even what the site
        # copied a moment earlier.
        site.run_js("document.querySelector('iframe').contentWindow.postMessage('read', '*')")
        self.assertEqual(site.wait_report("frame"), "refused: NotAllowedError")
        # The site reads what it copied itself at the player's click.
        self.click(790, 75)
        self.assertEqual(site.wait_report("site clicked"), "copied-text")
        # A frame the player clicks still reads nothing; it may write.
        self.click(1110, 75)
        self.assertEqual(site.wait_report("frame clicked"), "refused: NotAllowedError")
        self.assertEqual(site.wait_report("frame wrote"), True)
        # Text from elsewhere (here the frame's) is a read that the engine
        # asks the shell about, naming no frame: refused, for the site too.
        site.forget_reports("site clicked")
        self.click(790, 75)
        self.assertEqual(site.wait_report("site clicked"), "refused: NotAllowedError")
        self.finish()

    def test_the_microphone_only_for_the_sites_own_document(self):
        site = self.site
        mic = "(await navigator.permissions.query({name: 'microphone'})).state"
        site.run_js(f"report('site', {mic})")
        self.assertEqual(site.wait_report("site"), "granted")
        # A document the page makes itself may not listen.
        doc = ("<script>setTimeout(async () => {"
               f"const m = {mic};"
               f"fetch('{site.origin}/report?k=blob&v=' + encodeURIComponent(JSON.stringify(m)));"
               "}, 300);</script>")
        site.run_js(f"location.href = URL.createObjectURL(new Blob([{doc!r}], {{type: 'text/html'}}))")
        self.assertIn(site.wait_report("blob"), ("denied", "prompt"))  # the engine may show "prompt" for a refusal
        self.finish()

    def test_only_the_sites_own_downloads_reach_the_browser_and_none_the_disk(self):
        site, other, session = self.site, self.other, self.session
        other.set_page("/fetch", "<script>location.href = '/attachment'</script>")
        other.set_page("/save", "<script>const a = document.createElement('a');"
                                "a.href = 'data:application/octet-stream,' + 'x'.repeat(300000);"
                                "a.download = 'report.txt'; document.body.appendChild(a); a.click();</script>")
        hidden = "style='display:none'"
        self.add_body(f"<iframe src='{other.origin}/fetch' {hidden}></iframe>"
                      f"<iframe src='{other.origin}/fetch?2' {hidden}></iframe>"
                      f"<iframe src='{other.origin}/save' {hidden}></iframe>")
        dropped = "dropped a download that the site's own document did not start: "
        harness.wait_until(lambda: session.log_text().count(dropped) >= 3, 20, "the frames' downloads dropped")
        records = [line for line in session.log_text().splitlines() if dropped in line]
        self.assertEqual(sorted(r.split(dropped)[1][:5] for r in records), ["data:", "http:", "http:"], records)
        for record in records:
            self.assertLess(len(record.encode()), 400, record[:300])
        # The site's own document's download goes to the browser.
        site.run_js("location.href = '/attachment'")
        session.wait_for_log(r"\[quenmar_lib::game\]\[WARN\] cancelled a download in the game window: "
                             + f"{site.origin}/attachment$".replace(".", r"\."))
        harness.wait_until(session.opened_urls, 20, "the download at the browser")
        time.sleep(0.5)
        self.assertEqual(session.opened_urls(), [f"{site.origin}/attachment"])
        written = [os.path.join(d, f) for d, _, files in os.walk(session.root) for f in files
                   if f.startswith("report")]
        self.assertEqual(written, [])
        self.finish()


if __name__ == "__main__":
    harness.main()

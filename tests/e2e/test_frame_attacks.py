"""What a third party's frame inside the game page can make the game window
do, not only where the frame sits: a frame may navigate the top after one
click of the player, and a sandbox that allows top navigation lets it do so
without one. None of that runs a command, shows a document of its own in
the window or moves the window off the site's page. The site is on
127.0.0.1, the third party on 127.0.0.2."""

import os
import time

import harness
import site_game
from window_manager import is_fullscreen

UNTRUSTED_NAV = "ignoring bridge command navigation from untrusted document origin"
UNTRUSTED_TITLE = "ignoring title bridge command from untrusted document origin"
TOKEN = "FramedTokenAbcdefgh123"
CELL = (320, 180)  # each frame of the grid covers one cell of the page


def on_click(script):
    """A frame page that runs the script when the player clicks anywhere in it."""
    return (f"<div style='position:fixed;inset:0'></div><script>document.addEventListener('click', () => {{ {script}; }});"
            "</script>")


class FrameAttacksTest(site_game.GameWindowCase):
    def setUp(self):
        self.site = site_game.GameSite()
        self.other = site_game.ThirdParty(self.site)
        self.addCleanup(self.site.stop)
        self.addCleanup(self.other.stop)
        self.session = harness.Session(env={"MAVO_ORIGIN": self.site.origin})
        self.session.__enter__()
        self.addCleanup(self.session.close)
        self.open_game()

    def frames_in_a_grid(self, frames):
        """Puts the frames (path, sandbox) on the page, one per cell, and
        waits for their pages; gives each cell's centre in the window."""
        html, centres = "", []
        for i, (path, sandbox) in enumerate(frames):
            x, y = (i % 4) * CELL[0], (i // 4) * CELL[1]
            attr = f" sandbox='{sandbox}'" if sandbox is not None else ""
            html += (f"<iframe src='{self.other.origin}{path}'{attr} style='position:fixed;left:{x}px;top:{y}px;"
                     f"width:{CELL[0]}px;height:{CELL[1]}px;border:0'></iframe>")
            centres.append((x + CELL[0] // 2, y + CELL[1] // 2))
        self.insert_html(html, "beforeend")
        for path, _ in frames:
            harness.wait_until(lambda: self.other.requested(path), 20, f"the frame {path}")
        time.sleep(1)  # the frames' scripts run once their documents have loaded
        return centres

    def click(self, x, y):
        self.session.x_tool("xdotool", "mousemove", "--window", self.game, str(x), str(y), "click", "1")

    def assert_page_in_place(self):
        self.site.forget_reports("where")
        self.site.run_js("report('where', location.href)")
        self.assertEqual(self.site.wait_report("where"), self.site.origin + "/")

    def test_a_clicked_or_sandboxed_frame_cannot_pair_open_or_quit(self):
        site, other, session = self.site, self.other, self.session
        opened = f"{other.origin}/opened"
        pair = f"top.location = 'mavocmd://steam/pair?token={TOKEN}'"
        other.set_page("/pair", on_click(pair))
        other.set_page("/open", on_click(f"top.location = 'mavocmd://app/open?url=' + encodeURIComponent({opened!r})"))
        other.set_page("/quit", on_click("top.location = 'mavocmd://app/quit'"))
        other.set_page("/link", "<a target='_top' href='mavocmd://app/quit' style='position:fixed;inset:0'>x</a>")
        other.set_page("/form", "<form method='post' target='_top' action='mavocmd://app/quit'>"
                                "<button style='position:fixed;inset:0'>x</button></form>")
        other.set_page("/nest", "<iframe src='/quit' style='position:fixed;inset:0;border:0'></iframe>")
        other.set_page("/auto", f"<script>{pair}</script>")
        clicked = [("/pair", None), ("/open", None), ("/quit", None), ("/link", None), ("/form", None),
                   ("/nest", None), ("/quit", "allow-scripts allow-top-navigation-by-user-activation")]
        centres = self.frames_in_a_grid(clicked + [("/auto", "allow-scripts allow-top-navigation")])
        refused = lambda: session.log_text().count(UNTRUSTED_NAV)
        harness.wait_until(lambda: refused() >= 1, 20, "the sandboxed frame's refused navigation")
        for n, (x, y) in enumerate(centres[:len(clicked)], start=2):
            self.click(x, y)
            harness.wait_until(lambda: refused() >= n, 20, f"the refusal after click {n - 1}")
        time.sleep(0.5)
        log = session.log_text()
        self.assertEqual(refused(), len(clicked) + 1, log)
        self.assertNotIn("pairing token", log)
        self.assertFalse(os.path.exists(os.path.join(session.path("config"), harness.IDENTIFIER,
                                                     "steam-broker.token")))
        self.assertEqual(session.opened_urls(), [])
        self.assertIsNone(self.client.proc.poll(), "the client ended")
        self.assert_page_in_place()
        self.finish()

    def test_no_foreign_blob_or_data_document_in_the_main_frame(self):
        site, other, session = self.site, self.other, self.session
        form = "<title>Quenmar</title><form>Password <input type=password></form>"
        other.set_page("/blob", f"<script>top.location = URL.createObjectURL(new Blob([{form!r}], "
                                "{type: 'text/html'}));</script>")
        other.set_page("/data", f"<script>top.location = 'data:text/html,' + encodeURIComponent({form!r});</script>")
        top = "allow-scripts allow-top-navigation"
        self.frames_in_a_grid([("/blob", top)])
        session.wait_for_log(r"\[quenmar_lib::bridge\]\[WARN\] blocked navigation to unsupported scheme blob: "
                             r"blob:null/[-0-9a-f]+$")
        self.frames_in_a_grid([("/data", top)])
        session.wait_for_log(r"\[quenmar_lib::bridge\]\[WARN\] blocked navigation to unsupported scheme data: "
                             r"data:text/html,")
        self.assert_page_in_place()
        log = session.log_text()
        self.assertNotIn("page load finished: blob:", log)
        self.assertNotIn("page load finished: data:", log)
        # The site's own blob document still fills the window.
        site.run_js("location.href = URL.createObjectURL(new Blob(["
                    f"\"<script>fetch('{site.origin}/report?k=blob&v=' + JSON.stringify(location.protocol));"
                    "</script>\"], {type: 'text/html'}))")
        self.assertEqual(site.wait_report("blob"), "blob:")
        self.finish()

    def test_a_redirect_to_the_command_scheme_leaves_the_page_in_place(self):
        site, session = self.site, self.session
        target = "mavocmd://app/diag?redirected=1"
        site.run_js(f"location.href = '/redirect?to=' + encodeURIComponent({target!r})")
        session.wait_for_log(r"\[quenmar_lib::bridge\]\[WARN\] " + UNTRUSTED_NAV + "$")
        self.assert_page_in_place()
        # The site's document is still the one that commands.
        site.run_js("document.title = 'mavocmd:app/diag?after=1'; report('sent', 1)")
        session.wait_for_log(r"webview capabilities: after=1$")
        log = session.log_text()
        self.assertNotIn("redirected=1", log)
        self.assertNotIn("page load finished: mavocmd", log)
        self.assertEqual(log.count("page load finished"), 1, log)
        self.finish()

    def test_another_port_of_the_sites_host_commands_nothing(self):
        site, session = self.site, self.session
        elsewhere = site_game.GameSite()
        self.addCleanup(elsewhere.stop)
        site.run_js(f"location.href = {elsewhere.origin + '/'!r}")
        elsewhere.wait_loaded("/")
        mic = "(await navigator.permissions.query({name: 'microphone'})).state"
        elsewhere.run_js(f"document.title = 'mavocmd:app/diag?port=1'; report('mic', {mic})")
        self.assertNotEqual(elsewhere.wait_report("mic"), "granted")
        session.wait_for_log(r"\[quenmar_lib::game\]\[WARN\] " + UNTRUSTED_TITLE + "$")
        self.assertNotIn("port=1", session.log_text())
        self.finish()

    def test_a_fragment_navigation_on_the_play_page_enters_fullscreen_again(self):
        site, session = self.site, self.session
        entering = lambda: session.log_text().count("entering fullscreen")
        site.run_js("location.href = '/play'")
        site.wait_loaded("/play")
        harness.wait_until(lambda: entering() == 1 and is_fullscreen(session, self.game), 20, "fullscreen")
        site.run_js("mavoDesktop.setFullscreen(false); report('off', 1)")
        site.wait_report("off")
        harness.wait_until(lambda: not is_fullscreen(session, self.game), 20, "the window to leave fullscreen")
        site.run_js("location.hash = 'chat'; report('hash', location.href)")
        self.assertEqual(site.wait_report("hash"), site.origin + "/play#chat")
        harness.wait_until(lambda: entering() == 2, 20, "fullscreen again")
        harness.wait_until(lambda: is_fullscreen(session, self.game), 20, "the window to be fullscreen again")
        self.finish()


if __name__ == "__main__":
    harness.main()

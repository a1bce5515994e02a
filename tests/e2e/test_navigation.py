"""The game window's navigation policy in the real web view: off-site
addresses go to the desktop's browser, other schemes are blocked, and
no navigation to the command scheme runs a command; the site's command
links reach the client over the title when the player activates them."""


import harness
import site_game
from window_manager import is_minimized

FULL_PAGE = "position:fixed;inset:0;width:100%;height:100%;display:block"
UNTRUSTED = "ignoring title bridge command from untrusted document origin"
UNTRUSTED_NAV = "ignoring bridge command navigation from untrusted document origin"


def click(session, window):
    session.x_tool("xdotool", "mousemove", "--window", window, "300", "300", "click", "1")


class NavigationTest(site_game.GameWindowCase):
    def setUp(self):
        self.site = site_game.GameSite()
        self.session = harness.Session(env={"MAVO_ORIGIN": self.site.origin})
        self.session.__enter__()
        self.addCleanup(self.site.stop)
        self.addCleanup(self.session.close)
        self.open_game(schemes=("http", "https", "mailto"))

    def set_body(self, html):
        self.insert_html(html, "afterbegin")

    def test_off_site_addresses_open_in_the_desktop_browser(self):
        site, session = self.site, self.session
        opened = lambda n: harness.wait_until(lambda: len(session.opened_urls()) >= n and session.opened_urls(),
                                               20, f"{n} addresses at the desktop's browser")
        # A click on a link to another host.
        self.set_body(f"<a id='off' href='http://example.invalid/offsite?x=1' style='{FULL_PAGE}'>off</a>")
        click(session, self.game)
        self.assertEqual(opened(1), ["http://example.invalid/offsite?x=1"])

        # A script's navigation to another host.
        site.run_js("document.getElementById('off').remove(); location.href = 'https://example.invalid/scripted'")
        self.assertEqual(opened(2)[1], "https://example.invalid/scripted")

        # window.open from a click: no second window, the address goes out.
        self.set_body(f"<button id='pop' style='{FULL_PAGE}'>pop</button>")
        site.run_js("document.getElementById('pop').onclick = () => window.open('https://example.invalid/popup');"
                    "report('armed', true)")
        site.wait_report("armed")
        click(session, self.game)
        self.assertEqual(opened(3)[2], "https://example.invalid/popup")

        # mailto is not handed to the desktop at all.
        site.run_js("location.href = 'mailto:someone@example.invalid'")
        session.wait_for_log(r"\[quenmar_lib::bridge\]\[WARN\] blocked navigation to unsupported scheme mailto: "
                             r"mailto:someone@example\.invalid$")

        # The window stayed on its page through all of it, and is the only one.
        site.run_js("report('where', location.href)")
        self.assertEqual(site.wait_report("where"), site.origin + "/")
        self.assertEqual(session.log_text().count("page load finished"), 1, session.log_text())
        self.assertEqual(len(session.window_ids("^Quenmar$")), 1)
        self.assertEqual(len(session.opened_urls()), 3, session.opened_urls())
        self.assertFalse(site.requested("/offsite"))
        self.finish()

    def test_commands_by_title_and_navigation_only_from_the_sites_documents(self):
        site, session = self.site, self.session
        # A document the page makes itself (a blob) has no host: neither its
        # title nor its navigation to the command scheme is a command. It
        # then goes back to the site's page.
        doc = ("<title>own</title><script>"
               "setTimeout(() => { document.title = 'mavocmd:app/minimize'; }, 50);"
               "setTimeout(() => { location.href = 'mavocmd://app/minimize'; }, 150);"
               f"setTimeout(() => {{ location.href = {site.origin + '/'!r}; }}, 250);"
               "</script>")
        site.run_js(f"location.href = URL.createObjectURL(new Blob([{doc!r}], {{type: 'text/html'}}))")
        session.wait_for_log(r"\[quenmar_lib::game\]\[WARN\] " + UNTRUSTED + "$")
        session.wait_for_log(r"\[quenmar_lib::bridge\]\[WARN\] " + UNTRUSTED_NAV + "$")
        site.wait_loaded("/", 2)
        self.assertFalse(is_minimized(session, self.game))

        # The site's own script navigating to the command scheme is refused
        # as well: the web view cannot tell it from one that a frame makes
        # the page do.
        site.run_js("location.href = 'mavocmd://app/minimize'; report('sent', 1)")
        site.wait_report("sent")
        harness.wait_until(lambda: session.log_text().count(UNTRUSTED_NAV) >= 2, 20, "the second refusal")
        self.assertFalse(is_minimized(session, self.game))

        # A command link of the site's page: a script's click on it sends
        # nothing (the web view refuses its navigation); the player's click
        # goes over the title and minimises the window.
        self.set_body(f"<a id='cmd' href='mavocmd://app/minimize' style='{FULL_PAGE}'>minimise</a>")
        site.run_js("document.getElementById('cmd').click(); report('scripted', 1)")
        site.wait_report("scripted")
        harness.wait_until(lambda: session.log_text().count(UNTRUSTED_NAV) >= 3, 20, "the scripted click's refusal")
        self.assertFalse(is_minimized(session, self.game))
        click(session, self.game)
        harness.wait_until(lambda: is_minimized(session, self.game), 15, "the window to be minimised")
        log = session.log_text()
        self.assertEqual((log.count(UNTRUSTED), log.count(UNTRUSTED_NAV)), (1, 3), log)
        self.finish()


if __name__ == "__main__":
    harness.main()

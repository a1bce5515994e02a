"""The injected page script in the real web view: what each method of
window.mavoDesktop makes reach the client, the one-command-per-16 ms title
queue, commands too long for one title, presence cards at the size limit,
and the guard against a second injection."""

import json
import os
import signal
import subprocess
import unittest

import harness
import site_game
from window_manager import WindowManager, is_fullscreen, is_minimized

# Records every title write, with its time, through the document's own
# setter, and reports the F11 presses that reach the page (a window listener
# runs before the page script's document listener).
PAGE_HOOKS = """<script>
let f11 = 0;
window.addEventListener('keydown', (e) => { if (e.key === 'F11') report('f11', ++f11); }, true);
window.titles = [];
const own = Object.getOwnPropertyDescriptor(Document.prototype, 'title');
Object.defineProperty(document, 'title', {
  get() { return own.get.call(this); },
  set(text) { own.set.call(this, text); titles.push([performance.now(), String(text)]); },
});
</script>"""

BRIDGE_OR_GAME_WARNING = ("[quenmar_lib::bridge][WARN]", "[quenmar_lib::game][WARN]")


def page_script_text():
    program = os.path.join(harness.build_dir(), "tests", "js", "print_page_script")
    return subprocess.run([program], capture_output=True, text=True, timeout=10, check=True).stdout


class PageScriptTest(unittest.TestCase):
    def start(self, window_manager=False, env=None):
        # The start page's navigation would switch fullscreen off 700 ms
        # later, in the middle of a test of the page's own fullscreen calls.
        env = {"MAVO_NO_AUTO_FULLSCREEN": "1", **(env or {})}
        self.site = site_game.GameSite()
        self.addCleanup(self.site.stop)
        self.site.set_page("/", head=PAGE_HOOKS)
        self.session = harness.Session(env={"MAVO_ORIGIN": self.site.origin, **env})
        self.session.__enter__()
        self.addCleanup(self.session.close)
        if window_manager:
            self.addCleanup(WindowManager(self.session).stop)
        self.session.install_url_handler()
        self.client = self.session.start()
        self.game = self.session.wait_for_game_window()
        self.site.wait_loaded("/")

    def stop(self):
        self.client.signal(signal.SIGTERM)
        self.assertEqual(self.client.wait(20), 0)

    def warnings(self):
        return [l for l in self.session.log_text().splitlines() if any(w in l for w in BRIDGE_OR_GAME_WARNING)]

    def press_f11(self):
        presses = len(self.site.report_values("f11"))
        self.session.x_tool("xdotool", "windowactivate", "--sync", self.game)
        self.session.x_tool("xdotool", "key", "F11")
        harness.wait_until(lambda: len(self.site.report_values("f11")) > presses, 10, "the page to get F11")

    def fullscreen_becomes(self, on, what):
        try:
            harness.wait_until(lambda: is_fullscreen(self.session, self.game) == on, 15, what)
        except AssertionError as e:
            self.site.run_js("report('titles', titles)")
            raise AssertionError(f"{e}; the page saw {self.site.wait_report('titles')}, "
                                 f"F11 presses {self.site.report_values('f11')}") from None

    def test_each_method_reaches_the_client(self):
        self.start(window_manager=True)
        site, session = self.site, self.session
        site.run_js("""const d = window.mavoDesktop;
            report('api', {same: d === window.__MAVO_DESKTOP__, frozen: Object.isFrozen(d), isDesktop: d.isDesktop,
                           version: d.version, platform: d.platform,
                           root: document.documentElement.className})""")
        api = site.wait_report("api")
        self.assertEqual(api, {"same": True, "frozen": True, "isDesktop": True, "version": harness.VERSION,
                               "platform": "linux", "root": " is-desktop-client"})

        site.run_js("mavoDesktop.toggleFullscreen()")
        self.fullscreen_becomes(True, "toggleFullscreen to enter")
        site.run_js("mavoDesktop.setFullscreen(0)")
        self.fullscreen_becomes(False, "setFullscreen(0) to leave")
        site.run_js("mavoDesktop.setFullscreen('no')")
        self.fullscreen_becomes(True, "setFullscreen('no') to enter")
        site.run_js("mavoDesktop.setFullscreen()")
        self.fullscreen_becomes(False, "setFullscreen() to leave")
        # F11 on the page toggles too.
        self.press_f11()
        self.fullscreen_becomes(True, "F11 to enter")
        self.press_f11()
        self.fullscreen_becomes(False, "F11 to leave")

        # Arguments that fail the page's rules send nothing; the valid ones
        # after them arrive, so the refused ones would have arrived first.
        site.run_js("""mavoDesktop.openExternal('mailto:a@example.invalid'); mavoDesktop.openExternal(42);
            mavoDesktop.pairSteamBroker('A'.repeat(15)); mavoDesktop.pairSteamBroker('A'.repeat(15) + '.');
            mavoDesktop.steamGamedir('fer-ro'); mavoDesktop.steamGamedir('ferro');
            mavoDesktop.clearPresence(); mavoDesktop.resumePresence();
            mavoDesktop.pairSteamBroker('Tok_en-0123456789');
            mavoDesktop.openExternal('HTTPS://example.invalid/docs?a=1&b=two words')""")
        harness.wait_until(lambda: session.opened_urls(), 30, "the desktop's browser to get the address")
        self.assertEqual(session.opened_urls(), ["https://example.invalid/docs?a=1&b=two%20words"])
        session.wait_for_log(r"\[quenmar_lib::steam\]\[INFO\] steam broker: pairing token received \(17 bytes\)$")
        token_file = os.path.join(session.path("config"), harness.IDENTIFIER, "steam-broker.token")
        with open(token_file) as f:
            self.assertEqual(f.read().strip(), "Tok_en-0123456789")
        self.assertEqual(session.log_text().count("pairing token received"), 1)

        site.run_js("mavoDesktop.minimize()")
        harness.wait_until(lambda: is_minimized(session, self.game), 15, "minimize() to minimise")
        self.assertEqual(self.warnings(), [])
        site.run_js("mavoDesktop.quit()")
        self.assertEqual(self.client.wait(20), 0)

    def test_a_burst_leaves_one_title_per_command_in_order(self):
        self.start()
        site, session = self.site, self.session
        site.run_js("""for (let i = 0; i < 10; i++) mavoDesktop.openExternal('http://[burst-' + i + ']');
            await new Promise((r) => setTimeout(r, 400));
            report('titles', {seen: titles, now: document.title})""")
        seen = site.wait_report("titles")
        marked = [(at, t) for at, t in seen["seen"] if t.startswith("mavocmd:")]
        self.assertEqual([t for _, t in marked],
                         [f"mavocmd:app/open?url=http%3A%2F%2F%5Bburst-{i}%5D" for i in range(10)])
        gaps = [b[0] - a[0] for a, b in zip(marked, marked[1:])]
        self.assertGreaterEqual(min(gaps), 15, gaps)
        self.assertEqual(seen["now"], "Quenmar")

        # Every command reached the client, in call order.
        refusal = "refusing to open unparseable url: "
        harness.wait_until(lambda: session.log_text().count(refusal) >= 10, 20, "ten commands")
        got = [l.split(refusal, 1)[1] for l in session.log_text().splitlines() if refusal in l]
        self.assertEqual(got, [f"http://[burst-{i}]" for i in range(10)])
        self.stop()

    def test_a_title_the_page_sets_during_a_command_stays(self):
        self.start()
        site, session = self.site, self.session
        site.run_js("""mavoDesktop.openExternal('http://[first]'); mavoDesktop.openExternal('http://[second]');
            setTimeout(() => { document.title = 'Lobby'; }, 4);
            await new Promise((r) => setTimeout(r, 300));
            report('title', document.title)""")
        self.assertEqual(site.wait_report("title"), "Lobby")
        session.wait_for_log(r"refusing to open unparseable url: http://\[second\]$")
        session.wait_for_log(r"refusing to open unparseable url: http://\[first\]$")
        self.stop()

    def test_a_long_command_in_a_burst_arrives_whole_and_in_order(self):
        # A command longer than one title goes in numbered parts, in its place
        # in the queue, each part's title short enough for the web view.
        self.start()
        site, session = self.site, self.session
        site.run_js("""const open = (what) => mavoDesktop.openExternal('http://[' + what + ']');
            for (let i = 0; i < 4; i++) open('burst-' + i);
            open('long-' + 'x'.repeat(2500));
            for (let i = 4; i < 8; i++) open('burst-' + i);
            await new Promise((r) => setTimeout(r, 1000));
            report('titles', {seen: titles, now: document.title})""")
        seen = site.wait_report("titles")
        marked = [t for _, t in seen["seen"] if t.startswith("mavocmd:")]
        self.assertEqual(len(marked), 11, [t[:40] for t in marked])
        self.assertTrue(all(len(t.encode("utf-16-le")) // 2 < 1000 for t in marked))
        self.assertEqual([t[:13] for t in marked[4:7]], ["mavocmd:#1/3:", "mavocmd:#2/3:", "mavocmd:#3/3:"])
        self.assertEqual(seen["now"], "Quenmar")

        refusal = "refusing to open unparseable url: "
        order = [f"http://[burst-{i}]" for i in range(4)] + ["http://[long-" + "x" * 2500 + "]"] + \
            [f"http://[burst-{i}]" for i in range(4, 8)]
        harness.wait_until(lambda: session.log_text().count(refusal) >= 9, 20, "nine commands")
        got = [l.split(refusal, 1)[1] for l in session.log_text().splitlines() if refusal in l]
        self.assertEqual(got, order)
        self.assertEqual([w for w in self.warnings() if refusal not in w], [])
        self.stop()

    def test_commands_at_the_size_limits(self):
        # Without a Discord application id presence is off, so a valid card
        # leaves no record and an invalid one that arrives leaves its warning.
        # Commands too long for one title travel in parts and arrive whole:
        # the card of 732 code units is the longest that still fits in one.
        self.start()
        site, session = self.site, self.session
        site.run_js("""const sized = (card, n) => {
              card.pad = ''; card.pad = 'x'.repeat(n - JSON.stringify(card).length); return card; };
            const cards = [sized({v: 2}, 732),
                           sized({v: 1, details: 'ok'}, 2048),
                           sized({v: 1, largeImage: 'Not A Key'}, 2049),
                           sized({v: 3}, 733),
                           {v: 1, details: 'Grüße, 世界', joinUrl: 'http://ünïcode.example/'},
                           {v: 1, details: 'fine'}];
            report('lengths', cards.map((c) => JSON.stringify(c).length));
            for (const card of cards) mavoDesktop.setPresence(card);
            mavoDesktop.pairSteamBroker('T'.repeat(2000));
            mavoDesktop.openExternal('https://example.invalid/?' + 'q'.repeat(1200));
            mavoDesktop.openExternal('https://example.invalid/last');""")
        self.assertEqual(site.wait_report("lengths")[:4], [732, 2048, 2049, 733])
        long_link = "https://example.invalid/?" + "q" * 1200
        harness.wait_until(lambda: len(session.opened_urls()) >= 2, 20, "the two links")
        self.assertEqual(sorted(session.opened_urls()), sorted([long_link, "https://example.invalid/last"]))
        session.wait_for_log(r"steam broker: pairing token received \(2000 bytes\)$")
        token_file = os.path.join(session.path("config"), harness.IDENTIFIER, "steam-broker.token")
        with open(token_file) as f:
            self.assertEqual(f.read().strip(), "T" * 2000)
        presence = "[quenmar_lib::discord][WARN] discord: ignoring presence card from the page: "
        # Each record without its date and time.
        got = [l[22:] for l in session.log_text().splitlines() if presence in l]
        self.assertEqual(got, [presence + "unsupported card version (want 1)",
                               presence + "unsupported card version (want 1)",
                               presence + "joinUrl: must be https and <= 512 chars"])
        self.assertEqual(self.warnings(), [])
        self.stop()

    def test_a_second_injection_changes_nothing(self):
        self.start(window_manager=True)
        site = self.site
        script = page_script_text()
        site.run_js(f"""const first = window.mavoDesktop;
            (0, eval)({json.dumps(script)});
            let replaced = 'no';
            (function () {{
              'use strict';
              try {{ first.quit = () => {{}}; replaced = 'silently'; }} catch (e) {{ replaced = e.name; }}
            }})();
            report('again', {{same: window.mavoDesktop === first && window.__MAVO_DESKTOP__ === first,
                              frozen: Object.isFrozen(first), replaced: replaced,
                              quit: first.quit.toString().includes('app/quit'),
                              root: document.documentElement.className}})""")
        self.assertEqual(site.wait_report("again"), {"same": True, "frozen": True, "replaced": "TypeError",
                                                     "quit": True, "root": " is-desktop-client"})
        # One F11 handler only: two would toggle twice and leave the window as it was.
        self.press_f11()
        self.fullscreen_becomes(True, "F11 to enter")

        # A document whose page set the name itself keeps the page's object.
        site.run_js(f"""window.mavoDesktop = {{own: true}};
            (0, eval)({json.dumps(script)});
            report('own', {{own: window.mavoDesktop.own === true, alias: typeof window.__MAVO_DESKTOP__.quit}})""")
        self.assertEqual(site.wait_report("own"), {"own": True, "alias": "function"})
        self.assertEqual(self.warnings(), [])
        self.stop()


if __name__ == "__main__":
    harness.main()

"""A fake site for the game window's tests: pages set per test, a channel
that runs a test's script in the page the game window shows, and a report
route through which pages hand back what they saw.

Every page of this site loads the driver below: it reports that it loaded,
asks `/next` for a script to run (the request waits up to 2 s for one), runs
it, and asks again, so a test steps the page from outside without any
command channel of the client. Scripts go to the document that loaded last;
a document that was left may still have a request waiting, which must not
take them.
Scripts report with `report(key, value)`, which the test reads with
`wait_report(key)`.
"""

import json
import queue
import select
import socket
import threading
import signal
import time
import unittest
import urllib.parse

import harness
from window_manager import WindowManager

DRIVER = """<script>
window.report = function (key, value) {
  return fetch('/report?' + new URLSearchParams({k: key, v: JSON.stringify(value === undefined ? null : value)}));
};
(async function drive() {
  const me = String(Math.random()).slice(2) + String(Date.now());
  await fetch('/report?' + new URLSearchParams({k: 'loaded', v: JSON.stringify(location.pathname), id: me}));
  for (let i = 0; i < 2000; i++) {
    let code = '';
    try {
      const answer = await fetch('/next?id=' + me);
      if (answer.status === 200) code = await answer.text();
    } catch (e) {
      await new Promise((r) => setTimeout(r, 200));
      continue;
    }
    if (!code) continue;
    try { await (0, eval)('(async () => {\\n' + code + '\\n})()'); } catch (e) { report('error', String(e && e.message || e)); }
  }
})();
</script>"""


def page_html(title="Quenmar", body="", head=""):
    """A page of the site with the driver; `head` goes before the driver,
    so a script there runs before any of the test's steps."""
    return (f"<!doctype html><html><head><meta charset='utf-8'><title>{title}</title>{head}</head>"
            f"<body style='margin:0;background:#0b0b0d;color:#ddd'>{body}{DRIVER}</body></html>").encode()


class GameSite(harness.FakeSite):
    def __init__(self):
        self.pages = {}
        self.scripts = {}
        self.current = None
        self.reports = []
        self.holds = {}
        self._report_lock = threading.Lock()
        self._times = []
        super().__init__()

    def _record(self, handler):
        super()._record(handler)
        with self._report_lock:
            self._times.append((handler.path.split("?", 1)[0], time.monotonic()))

    def requested_at(self, path):
        """When the requests for the path arrived (monotonic clock)."""
        with self._report_lock:
            return [at for p, at in self._times if p == path]

    def routes(self):
        routes = super().routes()
        routes["/"] = self.serve_page
        routes["/play"] = self.serve_page
        for path in self.pages:
            routes[path] = self.serve_page
        routes["/next"] = self.next_script
        routes["/report"] = self.record_report
        routes["/redirect"] = self.redirect
        return routes

    def set_page(self, path, **parts):
        self.pages[path] = page_html(**parts)

    def hold(self, path):
        """Holds the answers for the path until the returned event is set."""
        event = threading.Event()
        self.holds[path] = event
        return event

    def serve_page(self, handler):
        path = handler.path.split("?", 1)[0]
        held = self.holds.get(path)
        if held is not None:
            held.wait(30)
        self.send(handler, 200, "text/html; charset=utf-8", self.pages.get(path) or page_html())

    def redirect(self, handler):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)
        handler.send_response(302)
        handler.send_header("Location", query["to"][0])
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    # The test's side of the driver.

    def run_js(self, code):
        """Queues a script for the document that loaded last."""
        with self._report_lock:
            target = self.current
            if target is None:
                raise AssertionError("no page of the site has loaded")
            self.scripts.setdefault(target, queue.Queue()).put(code)

    def next_script(self, handler):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)
        with self._report_lock:
            mine = self.scripts.setdefault(query.get("id", [""])[0], queue.Queue())
        code = None
        # A document's request may be aborted while it waits (the engine stops
        # a document's loads when its frame starts another navigation); a
        # script must then stay queued for the request that follows.
        for _ in range(10):
            if self._peer_gone(handler):
                return
            try:
                code = mine.get(timeout=0.2)
            except queue.Empty:
                continue
            if self._peer_gone(handler):
                with mine.mutex:
                    mine.queue.appendleft(code)
                    mine.not_empty.notify()
                return
            break
        try:
            if code is None:
                self.send(handler, 204, "text/plain", b"")
            else:
                self.send(handler, 200, "text/javascript", code.encode())
        except OSError:
            pass  # the document was left while its request waited

    @staticmethod
    def _peer_gone(handler):
        try:
            readable, _, _ = select.select([handler.connection], [], [], 0)
            return bool(readable) and handler.connection.recv(1, socket.MSG_PEEK) == b""
        except OSError:
            return True

    def record_report(self, handler):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)
        key = query["k"][0]
        with self._report_lock:
            self.reports.append((key, json.loads(query["v"][0]), time.monotonic()))
            if key == "loaded":
                self.current = query["id"][0]
        try:
            self.send(handler, 204, "text/plain", b"")
        except OSError:
            pass

    def report_values(self, key):
        with self._report_lock:
            return [value for k, value, _ in self.reports if k == key]

    def forget_reports(self, key):
        with self._report_lock:
            self.reports = [r for r in self.reports if r[0] != key]

    def wait_report(self, key, timeout=20):
        """The first value reported under the key."""
        def found():
            values = self.report_values(key)
            return values or None

        try:
            return harness.wait_until(found, timeout, f"the page's report {key!r}")[0]
        except AssertionError:
            raise AssertionError(f"no report {key!r} within {timeout}s; reports: {self.reports}") from None

    def wait_loaded(self, path, count=1, timeout=30):
        """Waits until the page at the path has started its driver `count` times."""
        harness.wait_until(lambda: self.report_values("loaded").count(path) >= count, timeout,
                           f"the page {path} to load ({count})")

    def wait_request(self, path, timeout=20):
        return harness.wait_until(lambda: self.requested(path), timeout, f"a request for {path}")



class GameWindowCase(unittest.TestCase):
    """A test whose client shows the game window on `self.site`'s root, in
    `self.session`, with the desktop's opener recorded and a window manager
    running; both are set up by the test before it calls open_game."""

    def open_game(self, schemes=("http", "https")):
        self.session.install_url_handler(schemes=schemes)
        self.wm = WindowManager(self.session)
        self.addCleanup(self.wm.stop)
        self.client = self.session.start()
        self.game = self.session.wait_for_game_window()
        self.site.wait_loaded("/")

    def finish(self):
        self.client.signal(signal.SIGTERM)
        self.assertEqual(self.client.wait(20), 0)

    def insert_html(self, html, where):
        self.site.run_js(f"document.body.insertAdjacentHTML({where!r}, {html!r}); report('body', true)")
        self.site.wait_report("body")
        self.site.forget_reports("body")


class ThirdParty(harness.FakeSite):
    """Another site on another loopback address, whose pages a test sets:
    what a frame of an advertiser or a video player may serve. `tell(k, v)`
    in its pages hands a value to the game site's report route, as the
    site's own `report` does."""

    def __init__(self, site):
        self.pages = {}
        self.site = site
        super().__init__(host="127.0.0.2")

    def routes(self):
        routes = {path: self.serve_page for path in self.pages}
        routes["/attachment"] = self.attachment
        return routes

    def set_page(self, path, body):
        tell = (f"<script>window.tell = (k, v) => fetch('{self.site.origin}/report?' + new URLSearchParams("
                "{k: k, v: JSON.stringify(v === undefined ? null : v)}), {mode: 'no-cors'});</script>")
        self.pages[path] = (f"<!doctype html><html><head><meta charset='utf-8'>{tell}</head>"
                            f"<body style='margin:0'>{body}</body></html>").encode()

    def serve_page(self, handler):
        self.send(handler, 200, "text/html; charset=utf-8", self.pages[handler.path.split("?", 1)[0]])

    @staticmethod
    def attachment(handler):
        body = b"secret"
        handler.send_response(200)
        handler.send_header("Content-Type", "text/plain")
        handler.send_header("Content-Length", str(len(body)))
        handler.send_header("Content-Disposition", 'attachment; filename="report.txt"')
        handler.end_headers()
        handler.wfile.write(body)

"""A fake site whose pages the test drives: every document of "/" and
"/play" long-polls the site for the next script to run, so that a test
can make the game page call its desktop interface (or navigate, or quit)
at the moment it chooses, after it has seen the effect of the last step.

A document stops polling after a step marked `last` (a navigation or a
quit), so that no step is handed to a document that is going away.
"""

import json
import threading
import time
import urllib.parse

import harness

POLL_HOLD = 2.0

PAGE = """<!doctype html><html><head><meta charset='utf-8'><title>Quenmar</title></head>
<body style='background:#0b0b0d;color:#ddd'>Ferrovale
<script>
(function () {
  var where = location.pathname + location.search;
  function step() {
    var q = "?page=" + encodeURIComponent(where) + "&desktop=" + (window.mavoDesktop ? 1 : 0);
    fetch("/e2e/next" + q, {cache: "no-store"})
      .then(function (r) { return r.json(); })
      .then(function (s) {
        if (s.js) {
          try { new Function(s.js)(); } catch (e) {}
        }
        if (!s.last) setTimeout(step, 0);
      })
      .catch(function () { setTimeout(step, 500); });
  }
  step();
})();
</script></body></html>"""


class PresenceSite(harness.FakeSite):
    """FakeSite plus the step queue. `push(js, last=False)` queues a script
    for the next poll of any document; `polls(prefix)` lists the documents
    (path and query) that have polled, with whether they had the desktop
    interface."""

    def __init__(self):
        self._steps = []
        self._polls = []
        self._cond = threading.Condition()
        super().__init__()

    def routes(self):
        routes = super().routes()
        routes["/e2e/next"] = self.next_step
        return routes

    def page(self, handler):
        self.send(handler, 200, "text/html; charset=utf-8", PAGE.encode())

    def push(self, js, last=False):
        with self._cond:
            self._steps.append({"js": js, "last": last})
            self._cond.notify_all()

    def next_step(self, handler):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(handler.path).query)
        page = query.get("page", [""])[0]
        with self._cond:
            self._polls.append((page, query.get("desktop", ["0"])[0] == "1"))
            self._cond.notify_all()
            self._cond.wait_for(lambda: self._steps or self._stopping.is_set(), POLL_HOLD)
            step = self._steps.pop(0) if self._steps else {}
        try:
            self.send(handler, 200, "application/json", json.dumps(step).encode())
        except (BrokenPipeError, ConnectionResetError):
            # The document went away before the answer: the step waits for the next one.
            if step:
                with self._cond:
                    self._steps.insert(0, step)

    def poll_pages(self):
        """The address (path and query) of every poll so far, in order."""
        with self._cond:
            return [page for page, _ in self._polls]

    def wait_for_poll(self, prefix, timeout=30):
        """Waits until a document whose address starts with `prefix` polls;
        gives whether it had the desktop interface."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for page, desktop in self._polls:
                    if page.startswith(prefix):
                        return desktop
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no document at {prefix!r} polled within {timeout}s; polls: {self._polls}")
                self._cond.wait(min(left, 0.5))

    def stop(self):
        with self._cond:
            self._stopping.set()
            self._cond.notify_all()
        super().stop()

"""A fake site for the boot page's probe: besides the changelog modes of
`harness.FakeSite` it can leave the fallback HEAD probe unanswered, hold
the changelog request until the test lets it go (so the boot page stays
probing), and hold the game page's request likewise (so the boot window
stays on screen in its ready state)."""

import threading

import harness

HOLD_LIMIT = 40  # seconds a held request waits at most


class BootSite(harness.FakeSite):
    def __init__(self, changelog_mode="json", changelog=None, root_answers=True, hold_pages=False,
                 hold_changelog=False):
        super().__init__()
        self.changelog_mode = changelog_mode
        if changelog is not None:
            self.changelog = changelog
        self.root_answers = root_answers
        self._pages_released = threading.Event()
        if not hold_pages:
            self._pages_released.set()
        self._changelog_released = threading.Event()
        if not hold_changelog:
            self._changelog_released.set()

    def release_changelog(self):
        self._changelog_released.set()

    def release_pages(self):
        self._pages_released.set()

    def stop(self):
        self._pages_released.set()
        self._changelog_released.set()
        super().stop()

    def head(self, handler):
        if not self.root_answers:
            self._stopping.wait(HOLD_LIMIT)
            return
        super().head(handler)

    def changelog_route(self, handler):
        self._changelog_released.wait(HOLD_LIMIT)
        try:
            super().changelog_route(handler)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the page gave up on the request while it was held

    def page(self, handler):
        self._pages_released.wait(HOLD_LIMIT)
        try:
            super().page(handler)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client ended while its request was held

    def requests_of(self, method, path):
        """The recorded (method, full path) pairs for a path without its query."""
        with self._lock:
            return [(m, p) for m, p, _ in self.requests if m == method and p.split("?", 1)[0] == path]

    def user_agent_of(self, method, path):
        """The User-Agent header of the first such request."""
        with self._lock:
            for m, p, headers in self.requests:
                if m == method and p.split("?", 1)[0] == path:
                    return headers.get("User-Agent")
        return None

    def wait_for_request(self, method, path, timeout=30):
        return harness.wait_until(lambda: self.requests_of(method, path), timeout, f"{method} {path} at the site")

"""A minimal window manager for tests that need one.

Xvfb alone has none, and without one GTK's fullscreen request after the
window is mapped is a message to the root window that nobody answers: the
window keeps its size and its _NET_WM_STATE keeps whatever it had when it
was mapped. Openbox answers these requests as a desktop does, so fullscreen,
minimising and their window states can be read from the window system.
"""

import re
import subprocess

import harness


class WindowManager:
    def __init__(self, session):
        self.session = session
        self.proc = subprocess.Popen(["openbox", "--sm-disable"], env=session.env(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            harness.wait_until(self._running, 15, "the window manager to start")
        except BaseException:
            self.stop()
            raise

    def _running(self):
        if self.proc.poll() is not None:
            raise RuntimeError("the window manager ended at start")
        return "window id #" in self.session.x_tool("xprop", "-root", "_NET_SUPPORTING_WM_CHECK")

    def stop(self):
        harness.stop_process(self.proc)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def net_wm_state(session, window):
    """The atoms of the window's _NET_WM_STATE, as a set of names."""
    text = session.window_property(window, "_NET_WM_STATE")
    return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", text))


def is_fullscreen(session, window):
    return "_NET_WM_STATE_FULLSCREEN" in net_wm_state(session, window)


def is_minimized(session, window):
    return "_NET_WM_STATE_HIDDEN" in net_wm_state(session, window)

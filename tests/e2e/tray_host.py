"""Plays the desktop's tray host on a test's session bus with gdbus: finds
the client's indicator, reads its menu over the exported
com.canonical.dbusmenu interface and clicks items as a panel does."""

import os
import re
import subprocess

import harness

ITEM_PATH = "/org/ayatana/NotificationItem/mavo_steam_tray"
MENU_PATH = ITEM_PATH + "/Menu"


class TrayHost:
    def __init__(self, session):
        self.session = session
        self.name = None

    def _gdbus(self, *args):
        env = {**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.session.bus.address}
        result = subprocess.run(["gdbus", *args], env=env, capture_output=True, text=True, timeout=10)
        return result.stdout if result.returncode == 0 else None

    def _names(self):
        out = self._gdbus("call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                          "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames") or ""
        return re.findall(r"'(:1\.\d+)'", out)

    def _find_item(self):
        for name in self._names():
            # Every GDBus peer answers an introspection of any path, so the
            # item is known by its interface.
            found = self._gdbus("introspect", "--session", "--dest", name, "--object-path", ITEM_PATH)
            if found and "org.kde.StatusNotifierItem" in found:
                return name
        return None

    def wait_for_item(self, timeout=20):
        self.name = harness.wait_until(self._find_item, timeout, "the tray item on the session bus")
        return self.name

    def properties(self):
        return self._gdbus("introspect", "--session", "--dest", self.name, "--object-path", ITEM_PATH,
                           "--only-properties") or ""

    def layout(self):
        return self._gdbus("call", "--session", "--dest", self.name, "--object-path", MENU_PATH,
                           "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]") or ""

    def item_id(self, label):
        m = re.search(r"\((\d+), \{[^}]*'label': <'" + re.escape(label) + r"'>", self.layout())
        return m.group(1) if m else None

    def labels(self):
        return re.findall(r"'label': <'([^']*)'>", self.layout())

    def click(self, label, ends_client=False):
        """Sends the "clicked" event of the menu item with this label. A
        click that ends the client may lose its reply with the client."""
        item = self.item_id(label)
        if item is None:
            raise AssertionError(f"no menu item {label!r} in {self.layout()}")
        out = self._gdbus("call", "--session", "--dest", self.name, "--object-path", MENU_PATH, "--method",
                          "com.canonical.dbusmenu.Event", "--", item, "clicked", "<0>", "0")
        if out is None and not ends_client:
            raise AssertionError(f"the click on {label!r} was not delivered")

"""End-to-end harness: runs the built client on a private X display with
private per-user directories and a private session bus, reads what it logs,
looks at its windows, and stops everything it started, also when a test
fails. Fakes of the outside world (the site) bind to 127.0.0.1 only.

Every wait here is bounded in time, and every loop in count.
"""

import ctypes
import http.server
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

IDENTIFIER = "net.quenmar.client"
VERSION = "1.38.0+1"
POLL = 0.05


def build_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("QUENMAR_BUILD_DIR") or os.path.join(here, "..", "..", "build")


def client_path():
    return os.path.join(build_dir(), "quen-mar")


def probe_path():
    """The test program that runs one window on the shell alone."""
    return os.path.join(build_dir(), "shell_probe")


def wait_until(predicate, timeout, what):
    """Polls the predicate until it gives a true value or the time is up."""
    deadline = time.monotonic() + timeout
    for _ in range(int(timeout / POLL) + 2):
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            break
        time.sleep(POLL)
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


def read_line_with_timeout(stream, timeout):
    """One line from a pipe, or None when nothing arrives in time."""
    fd = stream.fileno()
    data = b""
    deadline = time.monotonic() + timeout
    while b"\n" not in data:
        left = deadline - time.monotonic()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            return None
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        data += chunk
    return data.decode("utf-8", "replace").strip()


def stop_process(proc, group=False, grace=5.0):
    """Ends a process we started (and its group, when it leads one)."""
    if proc is None or proc.poll() is not None:
        return
    send = (lambda sig: os.killpg(proc.pid, sig)) if group else proc.send_signal
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            send(sig)
            proc.wait(timeout=grace)
            return
        except (ProcessLookupError, subprocess.TimeoutExpired):
            pass


class Display:
    """A private Xvfb; -displayfd picks a free display number, so tests
    running side by side never share one."""

    def __init__(self, size="1600x1000x24"):
        read_end, write_end = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end, "rb") as reader:
            number = read_line_with_timeout(reader, 15)
        if not number:
            self.stop()
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number

    def stop(self):
        stop_process(self.proc)


class SessionBus:
    """A private D-Bus session bus that lives as long as the test."""

    def __init__(self):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.address = read_line_with_timeout(self.proc.stdout, 10)
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        stop_process(self.proc)
        if self.proc.stdout:
            self.proc.stdout.close()


class Client:
    """One run of the client. Standard output goes to a file, so that a full
    pipe can never block it."""

    def __init__(self, env, args, out_path, cwd, program=None):
        self.out_path = out_path
        self.out_file = open(out_path, "wb")
        self.proc = subprocess.Popen([program or client_path(), *args], env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                     stdout=self.out_file, stderr=subprocess.STDOUT, start_new_session=True)

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def stop(self):
        stop_process(self.proc, group=True)
        self.out_file.close()


class Session:
    """Private HOME, XDG directories, TMPDIR, display and session bus for the
    client, and the runs of it. Use it as a context manager."""

    def __init__(self, env=None):
        self.extra_env = dict(env or {})
        self.root = None
        self.display = None
        self.bus = None
        self.clients = []

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _start(self):
        self.root = tempfile.mkdtemp(prefix="quenmar-e2e-")
        for name in ("home", "config", "data", "cache", "tmp", "runtime"):
            os.makedirs(self.path(name), mode=0o700)
        os.chmod(self.path("runtime"), 0o700)
        self.display = Display()
        self.bus = SessionBus()

    def close(self):
        for client in reversed(self.clients):
            client.stop()
        if self.bus:
            self.bus.stop()
        if self.display:
            self.display.stop()
        if self.root and not os.environ.get("QUENMAR_E2E_KEEP"):
            shutil.rmtree(self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name)

    def install_url_handler(self, schemes=("http", "https")):
        """Makes a recording program the desktop's default handler for the
        schemes; `opened_urls()` then lists what the client handed to it."""
        apps = os.path.join(self.path("data"), "applications")
        os.makedirs(apps, exist_ok=True)
        script = os.path.join(self.root, "record-url.sh")
        with open(script, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_path()}"\n')
        os.chmod(script, 0o755)
        mimes = ";".join(f"x-scheme-handler/{s}" for s in schemes)
        with open(os.path.join(apps, "quenmar-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                    f"Exec={script} %u\nMimeType={mimes};\nNoDisplay=true\n")
        with open(os.path.join(self.path("config"), "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in schemes:
                f.write(f"x-scheme-handler/{s}=quenmar-test-opener.desktop\n")

    def discord_socket(self):
        """Where the client looks for Discord first: the first IPC socket in
        the runtime directory."""
        return os.path.join(self.path("runtime"), "discord-ipc-0")

    def opened_path(self):
        return os.path.join(self.root, "opened-urls.txt")

    def opened_urls(self):
        try:
            with open(self.opened_path()) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def env(self, extra=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith("MAVO_") and not k.startswith("XDG_")}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.update({
            "HOME": self.path("home"),
            "XDG_CONFIG_HOME": self.path("config"),
            "XDG_DATA_HOME": self.path("data"),
            "XDG_CACHE_HOME": self.path("cache"),
            "XDG_RUNTIME_DIR": self.path("runtime"),
            "TMPDIR": self.path("tmp"),
            "DISPLAY": self.display.name,
            "DBUS_SESSION_BUS_ADDRESS": self.bus.address,
            "LIBGL_ALWAYS_SOFTWARE": "1",
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            "LANG": "C.UTF-8",
            # The built-in update check goes to the product's site; in tests
            # it meets a closed local port at once instead of the network.
            "https_proxy": "http://127.0.0.1:9",
            "HTTPS_PROXY": "http://127.0.0.1:9",
            "no_proxy": "127.0.0.1,localhost",
            "NO_PROXY": "127.0.0.1,localhost",
        })
        env.update(self.extra_env)
        env.update(extra or {})
        return env

    def start(self, *args, env=None, program=None):
        out = os.path.join(self.root, f"stdout-{len(self.clients)}.txt")
        client = Client(self.env(env), list(args), out, cwd=self.path("home"), program=program)
        self.clients.append(client)
        return client

    def run(self, *args, env=None, timeout=20, program=None):
        """Runs a launch to its end; gives (exit status, standard output)."""
        client = self.start(*args, env=env, program=program)
        try:
            status = client.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"the launch {args!r} did not end within {timeout}s")
        return status, client.stdout()

    # The log file.

    def log_path(self):
        return os.path.join(self.path("data"), IDENTIFIER, "logs", "quen-mar.log")

    def log_text(self):
        try:
            with open(self.log_path(), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def wait_for_log(self, pattern, timeout=20, text=None):
        """Waits for a line of the log file (or of `text()`) matching the regex."""
        regex = re.compile(pattern)
        source = text or self.log_text

        def found():
            for line in source().splitlines():
                m = regex.search(line)
                if m:
                    return m
            return None

        try:
            return wait_until(found, timeout, f"log line /{pattern}/")
        except AssertionError as e:
            raise AssertionError(f"{e}\n--- log so far ---\n{source()}") from None

    # Windows.

    def x_env(self):
        return {**os.environ, "DISPLAY": self.display.name}

    def x_tool(self, *args):
        result = subprocess.run(list(args), env=self.x_env(), capture_output=True, text=True, timeout=10)
        return result.stdout if result.returncode == 0 else ""

    def window_ids(self, name_regex, only_visible=True):
        args = ["xdotool", "search"] + (["--onlyvisible"] if only_visible else []) + ["--name", name_regex]
        return [line for line in self.x_tool(*args).split() if line]

    def wait_for_window(self, name_regex, timeout=20):
        return wait_until(lambda: self.window_ids(name_regex), timeout, f"a window named /{name_regex}/")[0]

    def game_windows(self, only_visible=True):
        """The client's game window among its windows: the one with the game
        window's minimum size (the boot window has none)."""
        return [w for w in self.window_ids("^Quenmar$", only_visible)
                if "minimum size: 1024 by 576" in self.window_property(w, "WM_NORMAL_HINTS")]

    def wait_for_game_window(self, timeout=30, only_visible=True):
        return wait_until(lambda: self.game_windows(only_visible), timeout, "the game window")[0]

    def boot_windows(self, only_visible=True):
        """The boot window, told by its size: GTK also keeps an unmapped
        leader window of the same name, and the game page has that name too."""
        sized = lambda g: (g["width"], g["height"]) == (620, 380)
        return [w for w in self.window_ids("^Quenmar$", only_visible) if sized(self.window_geometry(w))]

    def wait_for_boot_window(self, timeout=10, only_visible=True):
        return wait_until(lambda: self.boot_windows(only_visible), timeout, "the boot window")[0]

    def window_geometry(self, window_id):
        """(x, y, width, height) from xwininfo."""
        info = self.x_tool("xwininfo", "-id", window_id)
        fields = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("width", "Width"), ("height", "Height")):
            m = re.search(rf"{label}:\s+(-?\d+)", info)
            fields[key] = int(m.group(1)) if m else None
        return fields

    def close_window(self, window_id):
        close_window(self.display.name, window_id)

    def window_property(self, window_id, name):
        return self.x_tool("xprop", "-id", window_id, name).strip()


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


def close_window(display_name, window_id):
    """Asks a window to close as a window manager does when the user clicks
    its close button: a WM_DELETE_WINDOW message."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError("cannot open " + display_name)
    try:
        event = _XEvent()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = int(window_id)
        event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
        event.xclient.format = 32
        event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        event.xclient.data[1] = 0  # CurrentTime
        x11.XSendEvent(display, int(window_id), 0, 0, ctypes.byref(event))
        x11.XFlush(display)
    finally:
        x11.XCloseDisplay(display)


class FakeSite:
    """A small stand-in for the product's site on 127.0.0.1 (ephemeral
    port): "/", "/play" and the changelog API. Later tests add routes by
    subclassing and extending `routes()`.

    changelog modes: "json" (the `changelog` body, with CORS), "error500",
    "bad_json", "no_answer" (the connection is held open, unanswered, until
    the site stops or 30 s pass).
    """

    def __init__(self, host="127.0.0.1"):
        self.changelog_mode = "json"
        self.changelog = {"version": VERSION, "entries": []}
        self.requests = []
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site._record(self)
                route = site.routes().get(self.path.split("?", 1)[0])
                if route is None:
                    self._send(404, "text/plain", b"not found")
                else:
                    route(self)

            def do_HEAD(self):
                site._record(self)
                site.head(self)

            def do_OPTIONS(self):
                site._record(self)
                self.send_response(204)
                site.cors_headers(self)
                self.end_headers()

            def _send(self, status, mime, body, headers=None):
                site.send(self, status, mime, body, headers)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()

    @property
    def origin(self):
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}"

    def routes(self):
        return {"/": self.page, "/play": self.page, "/api/changelog": self.changelog_route}

    def _record(self, handler):
        with self._lock:
            self.requests.append((handler.command, handler.path, dict(handler.headers)))

    def requested(self, path):
        with self._lock:
            return [r for r in self.requests if r[1].split("?", 1)[0] == path]

    @staticmethod
    def cors_headers(handler):
        handler.send_header("Access-Control-Allow-Origin", "*")
        handler.send_header("Access-Control-Allow-Methods", "GET, OPTIONS")
        handler.send_header("Access-Control-Allow-Headers", "*")

    def send(self, handler, status, mime, body, headers=None, cors=False):
        handler.send_response(status)
        handler.send_header("Content-Type", mime)
        handler.send_header("Content-Length", str(len(body)))
        if cors:
            self.cors_headers(handler)
        for name, value in (headers or {}).items():
            handler.send_header(name, value)
        handler.end_headers()
        handler.wfile.write(body)

    def page(self, handler):
        body = b"<!doctype html><html><head><meta charset='utf-8'><title>Quenmar</title></head>" \
               b"<body style='background:#0b0b0d;color:#ddd'>Ferrovale</body></html>"
        self.send(handler, 200, "text/html; charset=utf-8", body)

    def head(self, handler):
        """Answers a HEAD request (the boot page's fallback probe asks for
        the root this way): headers only."""
        handler.send_response(200)
        handler.send_header("Content-Type", "text/html; charset=utf-8")
        handler.send_header("Content-Length", "0")
        handler.end_headers()

    def changelog_route(self, handler):
        mode = self.changelog_mode
        if mode == "json":
            self.send(handler, 200, "application/json", json.dumps(self.changelog).encode(), cors=True)
        elif mode == "error500":
            self.send(handler, 500, "text/plain", b"internal error", cors=True)
        elif mode == "bad_json":
            self.send(handler, 200, "application/json", b"{not json", cors=True)
        elif mode == "no_answer":
            self._stopping.wait(30)
        else:
            raise ValueError(mode)

    def stop(self):
        self._stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


LOG_LINE = re.compile(r"^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[[a-z_:]+\]\[(ERROR|WARN|INFO|DEBUG)\] ")


def main():
    unittest.main(verbosity=2)

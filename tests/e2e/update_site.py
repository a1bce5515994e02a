"""The update endpoint of the update tests, run inside the test process.

It serves a folder over HTTPS on 127.0.0.1 at the fixed port the test
clients were built for, with the throwaway CA of fake_update_server (made at
test time with the openssl tool). On top of the plain files it records every
request, can leave chosen paths unanswered until the test lets them be, and
can hold a download before its start and half-way until the test lets it go
on, so that the client's progress can be seen. Held half-way, a download
still moves slowly (a few KiB a second, above the clients' stall bound)
until the test stalls it.
"""

import os
import ssl
import threading
import time

import fake_update_server


class UpdateEndpoint:
    """Use it as a context manager; everything it started ends on exit."""

    HOLD_LIMIT = 60  # seconds a held or unanswered request waits at most
    DRIBBLE = 2048  # bytes sent every DRIBBLE_PAUSE seconds while held half-way
    DRIBBLE_PAUSE = 0.25

    def __init__(self, root, certs, port):
        self.root = root
        self.requests = []
        self.unanswered = set()  # paths answered only once `answer` is set
        self.answer = threading.Event()
        self.hold_half = set()  # paths sent in halves: after `go`, then after `release`
        self.hold_first = set()  # paths held so at their first request only
        self.go = threading.Event()
        self.go.set()
        self.held = threading.Event()
        self.release = threading.Event()
        self.stall = threading.Event()  # a held download then gets nothing more
        self._stop = threading.Event()
        self._lock = threading.Lock()
        pem, key = fake_update_server.make_certificates(certs)
        self.ca_file = os.path.join(certs, "ca.pem")
        handler = self._handler_class(root, port)
        try:
            self.server = fake_update_server.Server(("127.0.0.1", port), handler)
        except OSError as e:
            raise RuntimeError(f"the update endpoint cannot listen on 127.0.0.1:{port}: {e}") from None
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(pem, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def _handler_class(self, root, port):
        endpoint = self

        class Handler(fake_update_server.Handler):
            stop = endpoint._stop

            def do_GET(self):
                path = self.path.split("?", 1)[0]
                with endpoint._lock:
                    endpoint.requests.append(path)
                if path in endpoint.unanswered:
                    endpoint.answer.wait(endpoint.HOLD_LIMIT)  # stop() sets it too
                    if not endpoint._stop.is_set():
                        super().do_GET()
                elif path in endpoint.hold_half or endpoint._first_of(path):
                    endpoint._send_held(self, path)
                else:
                    super().do_GET()

        Handler.root = root
        Handler.port = port
        return Handler

    def _first_of(self, path):
        with self._lock:
            if path not in self.hold_first:
                return False
            self.hold_first.discard(path)
            return True

    def _send_held(self, handler, path):
        with open(os.path.join(self.root, path.lstrip("/")), "rb") as f:
            data = f.read()
        at = len(data) // 2
        self.go.wait(self.HOLD_LIMIT)
        handler.send_response(200)
        handler.send_header("Content-Type", "application/octet-stream")
        handler.send_header("Content-Length", str(len(data)))
        handler.end_headers()
        handler.wfile.write(data[:at])
        handler.wfile.flush()
        self.held.set()
        # Slow but moving until released or stalled; the second half is far
        # longer than what the hold limit lets through.
        deadline = time.monotonic() + self.HOLD_LIMIT
        while not self.release.is_set() and not self.stall.is_set() and time.monotonic() < deadline:
            handler.wfile.write(data[at:at + self.DRIBBLE])
            handler.wfile.flush()
            at += self.DRIBBLE
            self.release.wait(self.DRIBBLE_PAUSE)
        self.release.wait(max(0.0, deadline - time.monotonic()))  # stop() sets it too
        handler.wfile.write(data[at:])
        handler.wfile.flush()

    def requested(self, path):
        with self._lock:
            return self.requests.count(path)

    def stop(self):
        self._stop.set()
        self.answer.set()
        self.go.set()
        self.release.set()
        self.stall.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

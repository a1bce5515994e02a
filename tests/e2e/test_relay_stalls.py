"""A backend that stalls the relay's connecting or points it elsewhere: a
listener that accepts and never answers makes the connection fail at the
connecting deadline, after which the relay tries again; a redirect from
wss: to ws: is refused, so the pairing token never travels in the clear."""

import signal
import socket
import tempfile
import unittest

import harness
import raw_backend
import site_steam

TOKEN = "stallTOKEN_0123456789-abcdef"
READY = {"t": "ready"}
PAIRED = r"\[quenmar_lib::steam\]\[INFO\] steam broker: paired and listening$"
ENDED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: relay session ended: (.+)$"


def relay_env(backend, session):
    return site_steam.steam_env(backend, session) | {"SSL_CERT_FILE": backend.ca_file}


class RelayStallsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory(prefix="quenmar-relay-certs-")

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def test_a_backend_that_never_answers_fails_the_connection_and_the_relay_tries_again(self):
        with raw_backend.RawBackend(self.certs.name, [{"send": [READY]}]) as backend, \
                harness.Session() as session:
            backend.stalling = True
            site_steam.store_token(session, TOKEN)
            client = session.start(env=relay_env(backend, session))
            # The connecting deadline (20 s) passes; the wait allows for a loaded machine.
            ended = session.wait_for_log(ENDED, 40)
            self.assertEqual(ended.group(1), "TLS handshake with 127.0.0.1 failed: timed out")
            self.assertEqual(backend.relay_count(), 0)

            backend.stalling = False
            session.wait_for_log(PAIRED, 20)
            self.assertEqual(backend.messages(0), [site_steam.auth_message(TOKEN)])
            self.assertEqual(site_steam.read_token(session), TOKEN.encode())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_a_redirect_from_wss_to_ws_is_refused(self):
        with socket.create_server(("127.0.0.1", 0)) as plain:
            location = "ws://127.0.0.1:%d/api/social/ws" % plain.getsockname()[1]
            script = [{"redirect": location}, {"send": [READY]}]
            with raw_backend.RawBackend(self.certs.name, script) as backend, harness.Session() as session:
                site_steam.store_token(session, TOKEN)
                client = session.start(env=relay_env(backend, session))
                ended = session.wait_for_log(ENDED, 40)
                self.assertEqual(ended.group(1),
                                 "refused redirect to %s: a wss connection moves only to wss" % location)
                # A refused redirect is a failed connection: the relay tries again.
                session.wait_for_log(PAIRED, 20)
                self.assertEqual(backend.messages(1), [site_steam.auth_message(TOKEN)])
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)

            # Nothing ever connected to the plain address.
            plain.setblocking(False)
            with self.assertRaises(BlockingIOError):
                plain.accept()


if __name__ == "__main__":
    harness.main()

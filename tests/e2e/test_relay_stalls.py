"""A backend that stalls the relay's connecting or points it elsewhere: a
listener that accepts and never answers makes the connection fail at the
connecting deadline, after which the relay tries again; a redirect from
wss: to ws: is refused, so the pairing token never travels in the clear."""

import signal
import socket

import harness
import raw_backend
import site_steam

TOKEN = "stallTOKEN_0123456789-abcdef"
ENDED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: relay session ended: (.+)$"


class RelayStallsTest(site_steam.RawBackendCase):
    def test_a_backend_that_never_answers_fails_the_connection_and_the_relay_tries_again(self):
        with raw_backend.RawBackend(self.certs.name, [{"send": [site_steam.READY]}]) as backend, \
                harness.Session() as session:
            backend.stalling = True
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.raw_relay_env(backend, session))
            # The connecting deadline (20 s) passes; the wait allows for a loaded machine.
            ended = session.wait_for_log(ENDED, 40)
            self.assertEqual(ended.group(1), "TLS handshake with 127.0.0.1 failed: timed out")
            self.assertEqual(backend.relay_count(), 0)

            backend.stalling = False
            session.wait_for_log(site_steam.PAIRED, 20)
            self.assertEqual(backend.messages(0), [site_steam.auth_message(TOKEN)])
            self.assertEqual(site_steam.read_token(session), TOKEN.encode())
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)

    def test_a_redirect_from_wss_to_ws_is_refused(self):
        with socket.create_server(("127.0.0.1", 0)) as plain:
            location = "ws://127.0.0.1:%d/api/social/ws" % plain.getsockname()[1]
            script = [{"redirect": location}, {"send": [site_steam.READY]}]
            with raw_backend.RawBackend(self.certs.name, script) as backend, harness.Session() as session:
                site_steam.store_token(session, TOKEN)
                client = session.start(env=site_steam.raw_relay_env(backend, session))
                ended = session.wait_for_log(ENDED, 40)
                self.assertEqual(ended.group(1),
                                 "refused redirect to %s: a wss connection moves only to wss" % location)
                # A refused redirect is a failed connection: the relay tries again.
                session.wait_for_log(site_steam.PAIRED, 20)
                self.assertEqual(backend.messages(1), [site_steam.auth_message(TOKEN)])
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)

            # Nothing ever connected to the plain address.
            plain.setblocking(False)
            with self.assertRaises(BlockingIOError):
                plain.accept()


if __name__ == "__main__":
    harness.main()

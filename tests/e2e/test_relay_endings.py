"""How the backend ends a relay connection, as real servers and proxies do
it: a close message followed by a reset, by a hang-up without a TLS close
notice, or by nothing at all. The close message alone decides: close code
4001 forgets the pairing and stops the relay within a few seconds, any
other code reconnects after the short pause."""

import os
import signal

import harness
import raw_backend
import site_steam

TOKEN = "endTOKEN_0123456789-abcdef"
REJECTED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: pairing rejected - clearing the stored token$"
STOPPED = r"\[quenmar_lib::steam\]\[INFO\] steam broker: relay stopped$"
CLEAN_CLOSE = r"\[quenmar_lib::steam\]\[INFO\] steam broker: relay closed \(code 1000\), reconnecting$"


class RelayEndingsTest(site_steam.RawBackendCase):
    def start_client(self, backend, session):
        site_steam.store_token(session, TOKEN)
        return session.start(env=site_steam.raw_relay_env(backend, session))

    def test_a_rejection_counts_however_the_backend_then_ends_the_connection(self):
        for then in ("drop", "hangup", "hold"):
            with self.subTest(then=then), \
                    raw_backend.RawBackend(self.certs.name, [{"send": [site_steam.READY], "close": 4001, "then": then}]) \
                    as backend, harness.Session() as session:
                client = self.start_client(backend, session)
                session.wait_for_log(site_steam.PAIRED, 40)
                # The closing exchange is bounded, so the rejection follows within seconds.
                session.wait_for_log(REJECTED, 10)
                session.wait_for_log(STOPPED, 5)
                self.assertFalse(os.path.exists(site_steam.token_path(session)))

                log = session.log_text()
                self.assertNotIn("relay session ended", log)
                self.assertNotIn("reconnecting", log)
                self.assertEqual(backend.events_of("relay", 0)[0]["origin"], backend.origin)
                self.assertEqual(backend.messages(0), [site_steam.auth_message(TOKEN)])
                if then == "drop":
                    # The client answered the close before the backend reset the connection.
                    self.assertEqual([e["code"] for e in backend.events_of("client_close", 0)], [4001])
                # The relay has stopped for good: no connection follows.
                self.assertEqual(backend.relay_count(), 1)
                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)
                self.assertEqual(backend.relay_count(), 1)

    def test_another_close_code_followed_by_a_hang_up_reconnects_after_the_short_pause(self):
        script = [{"send": [site_steam.READY], "close": 1000, "then": "hangup"}, {"send": [site_steam.READY]}]
        with raw_backend.RawBackend(self.certs.name, script) as backend, harness.Session() as session:
            client = self.start_client(backend, session)
            session.wait_for_log(CLEAN_CLOSE, 40)
            harness.wait_until(lambda: backend.relay_count() == 2, 20, "the second relay connection")
            harness.wait_until(lambda: len(backend.messages(1)) == 1, 10, "auth on the second connection")

            log = session.log_text()
            self.assertNotIn("relay session ended", log)
            self.assertNotIn("pairing rejected", log)
            self.assertEqual(backend.messages(1), [site_steam.auth_message(TOKEN)])
            self.assertEqual(site_steam.read_token(session), TOKEN.encode())
            # The pause of a clean end comes before the new connection.
            closed_at = backend.events_of("sent_close", 0)[0]["at"]
            reopened_at = backend.events_of("relay", 1)[0]["at"]
            self.assertGreaterEqual(reopened_at - closed_at, 1.9)
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

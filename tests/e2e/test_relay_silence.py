"""A backend that sends half a frame and keeps TCP alive: after a minute
without data the relay pings it, and when no pong comes within 30 s more
the connection fails with a clear record and the relay connects again."""

import signal
import time

import harness
import raw_backend
import site_steam

TOKEN = "quietTOKEN_0123456789-abcdef"
ENDED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: relay session ended: (.+)$"
# A text frame that announces 100 bytes and brings 10.
HALF_FRAME = "8164" + "61" * 10
IDLE_S = 60
PONG_S = 30


class RelaySilenceTest(site_steam.RawBackendCase):
    def test_a_half_frame_held_open_fails_at_the_bound_and_the_relay_connects_again(self):
        script = [{"send": [site_steam.READY], "raw": HALF_FRAME, "then": "hold"}, {"send": [site_steam.READY]}]
        with raw_backend.RawBackend(self.certs.name, script) as backend, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.raw_relay_env(backend, session))
            session.wait_for_log(site_steam.PAIRED, 40)
            sent = harness.wait_until(lambda: backend.events_of("sent_raw", 0), 10, "the half frame")[0]["at"]
            # The bound, with room for a loaded machine.
            ended = session.wait_for_log(ENDED, IDLE_S + PONG_S + 20)
            took = time.monotonic() - sent
            self.assertEqual(ended.group(1),
                             "read failed: nothing received for %d s and no pong within %d s of a ping"
                             % (IDLE_S, PONG_S))
            self.assertGreaterEqual(took, IDLE_S + PONG_S - 1)
            harness.wait_until(lambda: backend.events_of("relay", 1), 20, "the next connection")
            harness.wait_until(lambda: backend.messages(1), 10, "the auth message of the next connection")
            self.assertEqual(backend.messages(1), [site_steam.auth_message(TOKEN)])
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

"""A backend that breaks the WebSocket protocol fails the relay connection
with what it broke, however it ends the connection afterwards (a hang-up
without a TLS close notice, or holding it open), and the relay connects
again after the back-off."""

import signal

import harness
import raw_backend
import site_steam

TOKEN = "violTOKEN_0123456789-abcdef"
ENDED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: relay session ended: (.+)$"
TOO_BIG = "817f" + "%016x" % (1024 * 1024 + 1) + "61" * 8192

# The bytes, how the backend then ends the connection, and the error text.
VIOLATIONS = [
    ("818201020304696b", "hangup", "read failed: The WebSocket frame was masked"),
    ("8102c328", "hold", "read failed: The WebSocket frame payload was not valid utf8"),
    (TOO_BIG, "hangup", "read failed: The WebSocket message exceeded the locally configured limit"),
]


class RelayViolationsTest(site_steam.RawBackendCase):
    def test_each_violation_is_named_and_the_relay_connects_again(self):
        script = [{"send": [site_steam.READY], "raw": raw, "then": then} for raw, then, _ in VIOLATIONS]
        script.append({"send": [site_steam.READY]})
        with raw_backend.RawBackend(self.certs.name, script) as backend, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            client = session.start(env=site_steam.raw_relay_env(backend, session))
            # Back-off pauses of 2, 4 and 8 s, with room for a loaded machine.
            harness.wait_until(lambda: len(backend.events_of("relay")) == len(script), 60,
                               "the connection after the violations")
            harness.wait_until(lambda: backend.messages(len(VIOLATIONS)), 20, "the last connection's auth")
            ended = [line.split("relay session ended: ", 1)[1] for line in session.log_text().splitlines()
                     if "relay session ended: " in line]
            self.assertEqual(ended, [error for _, _, error in VIOLATIONS])
            self.assertEqual(backend.messages(len(VIOLATIONS)), [site_steam.auth_message(TOKEN)])
            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

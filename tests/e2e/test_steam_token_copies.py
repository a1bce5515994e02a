"""Copies of the pairing token left beside the token file: the client writes
each new token to a temporary sibling and renames it over the file, so a
client killed in between leaves a whole copy of a token behind. The client
removes such copies when it starts, before it reads the token, and when the
backend rejects the pairing; files of any other name or kind stay."""

import os
import signal
import unittest

import harness
import site_steam

TOKEN = "pairTOKEN_copies-0123456789"
ROTATIONS = 300


def config_dir(session):
    return os.path.dirname(site_steam.token_path(session))


def plant_copies(session, names):
    for name in names:
        with open(os.path.join(config_dir(session), name), "w") as f:
            f.write("pairTOKEN_left-behind-" + name)
        os.chmod(os.path.join(config_dir(session), name), 0o600)


def copies(session):
    """The temporary copies in the token's directory: the name the client
    gives them, with six letters or digits at the end."""
    prefix = ".steam-broker.token."
    return sorted(n for n in os.listdir(config_dir(session))
                  if n.startswith(prefix) and len(n) == len(prefix) + 6 and n[len(prefix):].isalnum())


class TokenCopiesTest(unittest.TestCase):
    def test_copies_left_by_a_killed_client_are_removed_at_start_and_when_the_pairing_is_rejected(self):
        rotations = [{"send": {"t": "broker_token", "token": "pairTOKEN_rotated-%04d" % i}}
                     for i in range(ROTATIONS)]
        script = [
            # First run: rotated over and over once the test has looked, and
            # killed while that goes on.
            [{"send": {"t": "ready"}}, {"await": "looked"}] + rotations,
            # Second run: rejected once the test has planted more copies.
            [{"send": {"t": "ready"}}, {"await": "planted"}, {"close": 4001}],
        ]
        with site_steam.SteamSite(script=script) as site, harness.Session() as session:
            site_steam.store_token(session, TOKEN)
            directory = config_dir(session)
            plant_copies(session, [".steam-broker.token.AbC123", ".steam-broker.token.zz9ZZ9"])
            # Not the client's own: other lengths, characters, names and kinds.
            others = [".steam-broker.token.abc12", ".steam-broker.token.ABCDEFG", ".steam-broker.token.AB-123",
                      "steam-broker.token.ABC123", ".other.token.ABC123", ".steam-broker.token"]
            plant_copies(session, others)
            os.mkdir(os.path.join(directory, ".steam-broker.token.DIR123"))
            outside = os.path.join(session.root, "outside.txt")
            with open(outside, "w") as f:
                f.write("kept")
            os.symlink(outside, os.path.join(directory, ".steam-broker.token.LNK123"))
            kept = sorted(others + [".steam-broker.token.DIR123", ".steam-broker.token.LNK123",
                                    "steam-broker.token"])

            first = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"\[INFO\] steam broker: resuming a stored pairing$")
            self.assertEqual(copies(session), [".steam-broker.token.DIR123", ".steam-broker.token.LNK123"])
            site.wait_for_message(0, "auth")
            self.assertEqual(site.raw_messages(0)[0], site_steam.auth_message(TOKEN),
                             "the stored token, not a copy")
            site.release("looked")
            harness.wait_until(lambda: site_steam.read_token(session) != TOKEN.encode(), 30,
                               "the first rotation of the token")
            first.signal(signal.SIGKILL)
            first.wait(20)

            # A kill between writing a copy and renaming it leaves one behind;
            # one is planted as well, so that there is one for certain.
            plant_copies(session, [".steam-broker.token.Kill01"])
            second = session.start(env=site_steam.steam_env(site, session))
            session.wait_for_log(r"\[INFO\] steam broker: resuming a stored pairing$", text=second.stdout)
            self.assertEqual(sorted(os.listdir(directory)), kept)
            rotated = site_steam.read_token(session).decode()
            self.assertTrue(rotated.startswith("pairTOKEN_rotated-"), rotated)

            site.wait_for_message(1, "auth")
            self.assertEqual(site.raw_messages(1)[0], site_steam.auth_message(rotated))
            session.wait_for_log(site_steam.PAIRED, text=second.stdout)
            plant_copies(session, [".steam-broker.token.Late99"])
            site.release("planted")
            session.wait_for_log(r"\[INFO\] steam broker: relay stopped$", text=second.stdout)
            self.assertEqual(sorted(os.listdir(directory)), sorted(set(kept) - {"steam-broker.token"}))
            with open(outside) as f:
                self.assertEqual(f.read(), "kept")

            second.signal(signal.SIGTERM)
            self.assertEqual(second.wait(20), 0)


if __name__ == "__main__":
    harness.main()

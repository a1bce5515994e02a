"""The search for Discord's socket never ends at a place that does not
lead to the player's Discord: a listener of the player's own that never
accepts (its backlog full) is given up after the connect bound, another
user's file and another user's dead socket are passed over without a
connect, and a Discord that refuses the handshake with a close frame is
not taken as connected. The player's Discord at the next place gets the
handshake and the card."""

import os
import signal
import socket
import unittest

import harness
import presence_checks as checks
from fake_discord import OP_FRAME, OP_HANDSHAKE, FakeDiscord

# Another user on the machine; as root the test can make files that are
# theirs, otherwise the files stay the player's own and are passed over for
# what they are (not a socket, a socket nobody listens on).
OTHER_UID = 65534
# The connect bound (5 s) for the wedged listener, then the handshake, with
# room for a loaded machine.
FIRST_CARD_TIMEOUT = 25


def give_away(path):
    if os.geteuid() == 0:
        os.chown(path, OTHER_UID, OTHER_UID)


class WedgedListener:
    """listen(1) and never accept; the backlog is filled with connections of
    its own, so that the next connect has to wait for room."""

    def __init__(self, path):
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(1)
        self.fillers = []
        for _ in range(16):
            filler = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            filler.setblocking(False)
            try:
                filler.connect(path)
            except BlockingIOError:
                filler.close()
                self.full = True
                return
            self.fillers.append(filler)
        self.full = False

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


class DiscordSearchTest(unittest.TestCase):
    def test_the_players_discord_after_a_wedged_listener_foreign_files_and_a_refusal(self):
        env = {"MAVO_ORIGIN": checks.DEAD_ORIGIN, "MAVO_DISCORD_CLIENT_ID": checks.APP_ID}
        with harness.Session(env=env) as session:
            runtime = session.path("runtime")
            # In the search order: the runtime folder's discord-ipc-0, then
            # the sub-folders' discord-ipc-0, then discord-ipc-1.
            wedged = WedgedListener(os.path.join(runtime, "discord-ipc-0"))
            self.assertTrue(wedged.full, "the listener's backlog could not be filled")

            foreign_file = os.path.join(runtime, "app/com.discordapp.Discord/discord-ipc-0")
            os.makedirs(os.path.dirname(foreign_file))
            with open(foreign_file, "w") as f:
                f.write("x")
            give_away(foreign_file)

            dead = os.path.join(runtime, "app/dev.vencord.Vesktop/discord-ipc-0")
            os.makedirs(os.path.dirname(dead))
            gone = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            gone.bind(dead)
            gone.close()
            give_away(dead)

            refusing_path = os.path.join(runtime, ".flatpak/com.discordapp.Discord/xdg-run/discord-ipc-0")
            os.makedirs(os.path.dirname(refusing_path))
            with FakeDiscord(refusing_path, handshake="refuse") as refusing, \
                    FakeDiscord(os.path.join(runtime, "discord-ipc-1")) as player:
                try:
                    client = session.start()
                    command = checks.nth_command(self, player, 1, FIRST_CARD_TIMEOUT)
                    checks.check_command(self, command, checks.DEFAULT_ACTIVITY, client.proc.pid)
                    self.assertEqual([f["op"] for f in player.frames_of(1)][:2], [OP_HANDSHAKE, OP_FRAME])
                    # The refusing Discord got the handshake and nothing after it.
                    self.assertEqual([f["op"] for f in refusing.frames], [OP_HANDSHAKE])
                    self.assertEqual(player.connections, 1)
                    session.wait_for_log(r"\[quenmar_lib::discord\]\[INFO\] discord: connected$", 5)
                    self.assertNotIn("find_pipe: could not find pipe", session.log_text())
                    client.signal(signal.SIGTERM)
                    self.assertEqual(client.wait(20), 0)
                finally:
                    wedged.close()


if __name__ == "__main__":
    harness.main()

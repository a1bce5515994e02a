"""The pairing token when it cannot be written: a read-only directory, a
full one, and a file-size limit. The client warns, keeps the page's token in
memory for the relay of this run, and leaves no partial file behind; a token
file that was there stays as it was."""

import contextlib
import errno
import os
import shutil
import signal
import subprocess
import unittest

import harness
import site_steam

TOKEN = "pairTOKEN_readonly-0123456789"
OLD_TOKEN = "pairTOKEN_stored-old-0123456789"
NEW_TOKEN = "pairTOKEN_from-the-page-9876543210"
NOT_PERSISTED = r"\[quenmar_lib::steam\]\[WARN\] steam broker: could not persist the pairing token: %s$"


def config_dir(session):
    return os.path.dirname(site_steam.token_path(session))


def unprivileged_prefix():
    """What to run the client under so that directory permissions bind it:
    nothing for an ordinary user; for root, setpriv without the capabilities
    that override file permissions. None when that is not possible."""
    if os.geteuid() != 0:
        return []
    setpriv = shutil.which("setpriv")
    if not setpriv:
        return None
    return [setpriv, "--bounding-set", "-dac_override,-dac_read_search", "--"]


@contextlib.contextmanager
def tiny_tmpfs(path):
    """A 16 KiB tmpfs on the directory, or SkipTest when mounting is not
    allowed here."""
    os.makedirs(path, exist_ok=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16k,mode=0700", "tmpfs", path],
                             capture_output=True, timeout=10)
    if mounted.returncode != 0:
        raise unittest.SkipTest("cannot mount a tmpfs here: " + mounted.stderr.decode(errors="replace").strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], capture_output=True, timeout=10)


def fill(directory):
    """Writes a filler file until the file system has no room left."""
    fd = os.open(os.path.join(directory, "filler"), os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for _ in range(64):
            try:
                os.write(fd, b"\0" * 1024)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                return
    finally:
        os.close(fd)
    raise AssertionError("the small file system never filled up")


class TokenDirectoryTest(unittest.TestCase):
    def test_read_only_directory(self):
        prefix = unprivileged_prefix()
        if prefix is None:
            self.skipTest("running as root without setpriv: permissions would not bind the client")
        script = [[{"send": {"t": "ready"}}]]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            directory = config_dir(session)
            os.makedirs(directory)
            os.chmod(directory, 0o500)
            try:
                env = site_steam.steam_env(site, session)
                if prefix:
                    client = session.start(*prefix[1:], harness.client_path(), env=env, program=prefix[0])
                else:
                    client = session.start(env=env)
                session.wait_for_log(r"steam broker: not paired yet", 40)
                site.call("pairSteamBroker", TOKEN)
                session.wait_for_log(NOT_PERSISTED % r"Permission denied \(os error 13\)", 40)
                session.wait_for_log(r"steam broker: pairing token received \(%d bytes\)$" % len(TOKEN))

                # The token still opens the relay of this run.
                site.wait_for_message(0, "auth", timeout=30)
                self.assertEqual(site.raw_messages(0)[0], site_steam.auth_message(TOKEN))
                session.wait_for_log(r"\[INFO\] steam broker: paired and listening$")
                self.assertEqual(os.listdir(directory), [])

                client.signal(signal.SIGTERM)
                self.assertEqual(client.wait(20), 0)
            finally:
                os.chmod(directory, 0o700)

    def test_full_directory_keeps_the_stored_token_file(self):
        script = [
            # Resumed with the stored token; closed once the page's token was taken.
            [{"send": {"t": "ready"}}, {"await": "paired"}, {"close": 1000}],
            # The next connection carries the page's token, held in memory only.
            [{"send": {"t": "ready"}}],
        ]
        with site_steam.SteamSite(script=script) as site, harness.Session() as session:
            with tiny_tmpfs(config_dir(session)) as directory:
                site_steam.store_token(session, OLD_TOKEN)
                fill(directory)
                client = session.start(env=site_steam.steam_env(site, session))
                try:
                    site.wait_for_message(0, "auth", timeout=40)
                    self.assertEqual(site.raw_messages(0)[0], site_steam.auth_message(OLD_TOKEN))

                    site.call("pairSteamBroker", NEW_TOKEN)
                    session.wait_for_log(NOT_PERSISTED % r"No space left on device \(os error 28\)", 40)
                    session.wait_for_log(r"steam broker: pairing token received \(%d bytes\)$" % len(NEW_TOKEN))
                    site.release("paired")
                    session.wait_for_log(r"\[INFO\] steam broker: relay closed \(code 1000\), reconnecting$")
                    site.wait_for_message(1, "auth", timeout=30)
                    self.assertEqual(site.raw_messages(1)[0], site_steam.auth_message(NEW_TOKEN))

                    # The stored file is whole and unchanged, and no temporary file is left.
                    self.assertEqual(site_steam.read_token(session), OLD_TOKEN.encode())
                    self.assertEqual(sorted(os.listdir(directory)), ["filler", "steam-broker.token"])

                    client.signal(signal.SIGTERM)
                    self.assertEqual(client.wait(20), 0)
                finally:
                    client.stop()

    def test_file_size_limit_fails_writes_without_ending_the_client(self):
        prlimit = shutil.which("prlimit")
        if not prlimit:
            self.skipTest("no prlimit here")
        script = [[{"send": {"t": "ready"}}]]
        with site_steam.SteamSite(script=script, expect_token=TOKEN) as site, harness.Session() as session:
            # Without a frame record: the sidecar inherits the limit.
            env = {"MAVO_ORIGIN": site.origin, "MAVO_STEAM_BROKER": site_steam.sidecar_path()}
            client = session.start(env=env)
            session.wait_for_log(r"steam broker: not paired yet", 40)
            # The limit is set once the game page runs, so that the web
            # processes started for it are not under it.
            site.call("steamGamedir", "ferro")
            site.wait_calls_taken(40)
            # From here on every write of the client to a file (the log, the
            # standard output file, the token file) goes beyond the limit.
            subprocess.run([prlimit, "--pid", str(client.proc.pid), "--fsize=1"], check=True, timeout=10)
            site.call("pairSteamBroker", TOKEN)
            harness.wait_until(lambda: client.proc.poll() is not None or site.raw_messages(0), 40,
                               "the relay's auth message or the end of the client")
            self.assertIsNone(client.proc.poll(), "the client ended with status %s" % client.proc.returncode)
            self.assertEqual(site.raw_messages(0)[0], site_steam.auth_message(TOKEN))
            self.assertEqual(os.listdir(config_dir(session)), [])

            client.signal(signal.SIGTERM)
            self.assertEqual(client.wait(20), 0)


if __name__ == "__main__":
    harness.main()

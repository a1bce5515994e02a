"""The update step at start, end to end: a packaged test client (made by
scripts/package, version 1.38.0+1) asks its local HTTPS endpoint, finds a
release made by scripts/release (version 1.39.0), downloads it with
progress on the boot page, installs it into its application directory and
restarts into it; every failure leaves the installed client as it was and
the game window opening.

The two clients come from the setup test e2e_update_clients, built for the
fixed port QUENMAR_E2E_UPDATE_PORT and the throwaway key in update-e2e/key.
"""

import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import tarfile
import time
import unittest

import harness
import update_site

OLD, NEW = "1.38.0+1", "1.39.0"
GAME_WIDTH = 1280
BOOT_WIDTH = 620
STALL_SECS = 12  # the test clients' bound for a download under 1 KiB/s
PAIRING_TOKEN = "e2eUpdatePairingToken0123"
O_CLOEXEC = 0o2000000


def e2e_dir():
    return os.environ.get("QUENMAR_UPDATE_E2E_DIR") or os.path.join(harness.build_dir(), "update-e2e")


def source_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("QUENMAR_SOURCE_DIR") or os.path.join(here, "..", "..")


def port():
    return int(os.environ.get("QUENMAR_E2E_UPDATE_PORT", "47831"))


def package_path(version):
    return os.path.join(e2e_dir(), "packages", f"quenmar-{version}-linux-x86_64.tar.gz")


def start_line(version):
    return rf"\[quenmar_lib\]\[INFO\] Quenmar {re.escape(version)} starting; origin "


def snapshot(folder):
    """Every entry below the folder with its kind, mode and content hash."""
    entries = {}
    for base, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            digest = ""
            if os.path.islink(path):
                digest = os.readlink(path)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            entries[os.path.relpath(path, folder)] = (st.st_mode, digest)
    return entries


def descriptors(pid):
    """The process's open descriptors: number -> (target, flags)."""
    found = {}
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            target = os.readlink(os.path.join(folder, name))
            with open(f"/proc/{pid}/fdinfo/{name}") as f:
                flags = int(re.search(r"^flags:\s*(\d+)$", f.read(), re.M).group(1), 8)
        except (OSError, AttributeError):
            continue  # closed meanwhile
        found[int(name)] = (target, flags)
    return found


def sockets_to_port(port):
    """Inodes of the TCP sockets whose local or remote end is the port."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                ends = (fields[1], fields[2])
                if any(int(end.rsplit(":", 1)[1], 16) == port for end in ends):
                    inodes.add(fields[9])
    return inodes


def update_descriptors(pid):
    """The client's descriptors of the update: the download file and the
    connections to the update endpoint."""
    to_endpoint = {f"socket:[{inode}]" for inode in sockets_to_port(port())}
    return {fd: (target, flags) for fd, (target, flags) in descriptors(pid).items()
            if ".download-" in target or target in to_endpoint}


def mapped(pid, name):
    with open(f"/proc/{pid}/maps") as f:
        return name in f.read()


# A sidecar that records what it got from the client and then waits for its
# standard input to close.
RECORDING_SIDECAR = """#!/usr/bin/python3 -I
import json, os, sys
got = {}
for name in os.listdir("/proc/self/fd"):
    try:
        got[name] = os.readlink("/proc/self/fd/" + name)
    except OSError:
        pass  # the listing's own descriptor, closed by now
with open(sys.argv[0] + ".json.tmp", "w") as f:
    json.dump(got, f)
os.rename(sys.argv[0] + ".json.tmp", sys.argv[0] + ".json")
sys.stdin.buffer.read()
"""


class PairingSite(harness.FakeSite):
    """The site whose game page pairs the Steam broker as soon as it loads,
    which starts the sidecar."""

    def page(self, handler):
        script = ("function pair(n) { if (window.mavoDesktop) mavoDesktop.pairSteamBroker(%r);"
                  " else if (n) setTimeout(() => pair(n - 1), 100); }"
                  " addEventListener('load', () => pair(100));" % PAIRING_TOKEN)
        body = (f"<!doctype html><html><head><meta charset='utf-8'><title>Quenmar</title></head>"
                f"<body><script>{script}</script></body></html>").encode()
        self.send(handler, 200, "text/html; charset=utf-8", body)


def run_tool(*args, env=None):
    result = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"{args[0]} failed ({result.returncode}):\n{result.stdout}{result.stderr}")
    return result.stdout


class Installation:
    """In a session's folder: the old client unpacked from its package as a
    user installs it, and the folder the endpoint serves."""

    def __init__(self, session):
        self.session = session
        self.apps = os.path.join(session.root, "apps")
        self.serve = os.path.join(session.root, "serve")
        self.certs = os.path.join(session.root, "certs")
        os.makedirs(self.apps)
        os.makedirs(self.serve)
        run_tool("tar", "-xzf", package_path(OLD), "-C", self.apps)
        self.app_dir = os.path.join(self.apps, f"quenmar-{OLD}")
        self.launcher = os.path.join(self.app_dir, "quenmar")
        # scripts/release refuses a secret key inside the repository, where
        # the build folder may lie.
        self.secret_key = os.path.join(session.root, "release.key")
        shutil.copyfile(os.path.join(e2e_dir(), "key", "quenmar.key"), self.secret_key)

    def publish(self, version, edit=None):
        """Signs the package of `version` and writes the signed manifest with
        scripts/release, as a release engineer does. `edit`, when given,
        changes each member of the package (a tarfile.TarInfo) before."""
        package = os.path.join(self.serve, os.path.basename(package_path(version)))
        if edit:
            with tarfile.open(package_path(version)) as src, tarfile.open(package, "w:gz") as dst:
                for member in src.getmembers():
                    edit(member)
                    dst.addfile(member, src.extractfile(member) if member.isfile() else None)
        else:
            shutil.copyfile(package_path(version), package)
        run_tool(os.path.join(source_dir(), "scripts", "release"), package,
                 "--base-url", f"https://127.0.0.1:{port()}/", "--notes", "test release", "--out", self.serve,
                 "--pubkey", os.path.join(e2e_dir(), "key", "quenmar.pub"),
                 env={**os.environ, "QUENMAR_SIGNING_KEY": self.secret_key})
        return package

    def resign_manifest(self, edit):
        """Changes the published manifest with `edit` (on its parsed form)
        and signs it again, as a faulty release would be made."""
        manifest = os.path.join(self.serve, "latest.json")
        with open(manifest, encoding="utf-8") as f:
            doc = json.load(f)
        edit(doc["platforms"]["linux-x86_64"])
        with open(manifest, "w", encoding="utf-8") as f:
            json.dump(doc, f)
        run_tool("minisign", "-S", "-s", self.secret_key, "-m", manifest, "-x", manifest + ".minisig")

    def siblings(self):
        """What lies beside the application directory: downloads, staging
        and old versions must not stay."""
        return sorted(os.listdir(self.apps))


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.world = contextlib.ExitStack()
        self.addCleanup(self.world.close)

    def prepare(self, site=harness.FakeSite):
        """A session with the installed old client, the site and the update
        endpoint; a case that needs another one closes the first before."""
        self.world.close()
        self.session = self.world.enter_context(harness.Session())
        self.site = self.world.enter_context(site())
        self.install = Installation(self.session)
        self.endpoint = self.world.enter_context(
            update_site.UpdateEndpoint(self.install.serve, self.install.certs, port()))
        self.before = snapshot(self.install.app_dir)

    def start_client(self, *args, session=None, env=None):
        # Every run has a TLS key log asked for, which the update client
        # never writes.
        env = {"MAVO_ORIGIN": self.site.origin, "SSL_CERT_FILE": self.endpoint.ca_file,
               "SSLKEYLOGFILE": self.key_log(), **(env or {})}
        return (session or self.session).start(*args, env=env, program=self.install.launcher)

    def key_log(self):
        return os.path.join(self.session.root, "tls-keys.log")

    def wait_for_game_window(self):
        self.session.wait_for_log(r"\[INFO\] page load finished: " + re.escape(self.site.origin) + "/$", 60)
        return harness.wait_until(lambda: self.window_of_width(GAME_WIDTH), 30, "the game window")

    def log_lines(self, pattern):
        return [line for line in self.session.log_text().splitlines() if re.search(pattern, line)]

    def assert_installation_unchanged(self):
        self.assertEqual(self.install.siblings(), [f"quenmar-{OLD}"])
        self.assertEqual(snapshot(self.install.app_dir), self.before)
        self.assertFalse(os.path.exists(self.key_log()), "a TLS key log was written")

    def test_up_to_date_client_opens_the_game_window(self):
        self.prepare()
        self.install.publish(OLD)
        self.start_client()
        self.session.wait_for_log(start_line(OLD))
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$")
        self.wait_for_game_window()
        self.assertEqual(self.endpoint.requested("/latest.json"), 1)
        self.assertEqual(self.endpoint.requested("/latest.json.minisig"), 1)
        self.assertFalse(self.log_lines(r"update available|exceeded"), self.session.log_text())
        self.assert_installation_unchanged()

    def test_update_is_installed_and_the_client_restarts_into_it(self):
        self.prepare()
        package = self.install.publish(NEW)
        self.endpoint.hold_half.add("/" + os.path.basename(package))
        self.endpoint.go.clear()
        # A live version makes the boot page's ready report leave a record,
        # so the test knows when the page can show the download's progress.
        self.site.changelog = {"items": [{"version": OLD}]}
        client = self.start_client("--keep-me")
        self.session.wait_for_log(start_line(OLD))
        self.session.wait_for_log(
            r"\[quenmar_lib::updates\]\[INFO\] update available: 1\.38\.0\+1 -> 1\.39\.0$")
        self.session.wait_for_log(r"\[INFO\] version 1\.38\.0\+1 \(matches the live changelog\)$", 30)
        before = self.screenshot_when_changed(BOOT_WIDTH, "update-before-download")
        self.endpoint.go.set()
        harness.wait_until(self.endpoint.held.is_set, 30, "the package download")
        # Only the download's pushes change the page's status line now; the
        # picture shows one of them ("Downloading update… 25%" and so on).
        self.screenshot_when_changed(BOOT_WIDTH, "update-download-half-way", before)
        self.assertFalse(self.log_lines(r"update downloaded"), "the download is held half-way")
        self.endpoint.release.set()

        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] update downloaded; installing$", 30)
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] update installed; restarting$", 30)
        self.session.wait_for_log(start_line(NEW), 30)
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$", 30)
        self.wait_for_game_window()

        # The restart ran the new launcher, which started the new client with
        # the arguments of the first start, in the same process.
        with open(f"/proc/{client.proc.pid}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")[:-1]
        self.assertEqual(argv, [os.path.join(self.install.app_dir, "quen-mar").encode(), b"--keep-me"])
        self.assertEqual(len(self.log_lines(r"Quenmar .* starting; origin")), 2)
        # The application directory is the new package's content, and
        # nothing else is left beside it.
        fresh = os.path.join(self.session.root, "fresh")
        os.makedirs(fresh)
        run_tool("tar", "-xzf", package_path(NEW), "-C", fresh)
        self.assertEqual(snapshot(self.install.app_dir), snapshot(os.path.join(fresh, f"quenmar-{NEW}")))
        self.assertEqual(self.install.siblings(), [f"quenmar-{OLD}"])
        self.assertFalse(os.path.exists(self.key_log()), "a TLS key log was written")

    def test_a_download_cut_short_leaves_nothing_once_the_next_start_updates(self):
        self.prepare()
        package = self.install.publish(NEW)
        path = "/" + os.path.basename(package)
        self.endpoint.hold_half.add(path)
        client = self.start_client()
        harness.wait_until(self.endpoint.held.is_set, 60, "the package download")
        client.signal(signal.SIGTERM)
        self.assertEqual(client.wait(20), 0)
        left = [n for n in self.install.siblings() if n != f"quenmar-{OLD}"]
        self.assertTrue(left and all(re.fullmatch(rf"\.quenmar-{re.escape(OLD)}\.download-\w{{6}}", n) for n in left),
                        left)
        self.endpoint.hold_half.discard(path)
        self.endpoint.release.set()

        self.start_client()
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] removed the update leftover .*\.download-\w{6}$", 30)
        self.session.wait_for_log(start_line(NEW), 60)
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$", 30)
        self.assertEqual(self.install.siblings(), [f"quenmar-{OLD}"])

    def test_bad_signatures_leave_the_installed_client_and_open_the_game_window(self):
        def tamper(path):
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 2)
                byte = f.read(1)
                f.seek(-1, os.SEEK_CUR)
                f.write(bytes([byte[0] ^ 0xFF]))

        cases = [
            ("package changed after signing", lambda package: tamper(package), True,
             r"update check skipped: package signature: "),
            ("manifest changed after signing",
             lambda package: tamper(os.path.join(os.path.dirname(package), "latest.json")), False,
             r"update check skipped: manifest signature: "),
            ("package larger than its signed manifest says",
             lambda package: self.install.resign_manifest(lambda p: p.update(size=p["size"] - 1000)), False,
             r"update check skipped: package download failed: answer is larger than \d+ bytes$"),
            ("package shorter than its signed manifest says",
             lambda package: self.install.resign_manifest(lambda p: p.update(size=p["size"] + 1000)), True,
             r"update check skipped: package size: \d+ bytes instead of the \d+ that the manifest gives$"),
            ("package signed in the legacy form", lambda package: self.sign_legacy(package), True,
             r"update check skipped: package signature: signature is not pre-hashed$"),
        ]
        for name, spoil, downloads, skipped in cases:
            with self.subTest(name):
                self.prepare()
                package = self.install.publish(NEW)
                spoil(package)
                self.start_client()
                self.session.wait_for_log(r"\[quenmar_lib::updates\]\[WARN\] " + skipped)
                self.wait_for_game_window()
                downloaded = self.log_lines(r"\[INFO\] update downloaded; installing$")
                self.assertEqual(len(downloaded), 1 if downloads else 0, self.session.log_text())
                if downloads:
                    # The download has finished before any check of what arrived.
                    text = self.session.log_text()
                    self.assertLess(text.index("update downloaded; installing"), text.index("update check skipped"),
                                    text)
                self.assertFalse(self.log_lines(r"update installed|1\.39\.0 starting"), self.session.log_text())
                self.assert_installation_unchanged()

    def test_endpoint_that_answers_late_lets_the_game_window_open_then_restarts_into_the_update(self):
        self.prepare()
        self.install.publish(NEW)
        self.endpoint.unanswered.add("/latest.json")
        started = time.monotonic()
        self.start_client()
        self.session.wait_for_log(start_line(OLD))
        self.session.wait_for_log(
            r"\[quenmar_lib::updates\]\[WARN\] update check exceeded 25s - starting anyway$", 45)
        self.assertGreaterEqual(time.monotonic() - started, 24.5)
        self.wait_for_game_window()
        text = self.session.log_text()
        # The game window waited for the update step.
        self.assertLess(text.index("update check exceeded"), text.index("[quenmar_lib::game][INFO] loading "), text)
        self.assertFalse(self.log_lines(r"client is up to date|update check skipped|update available"), text)
        self.assert_installation_unchanged()

        # The check goes on behind the open game window: the update found
        # late is installed and the client restarts into it.
        self.endpoint.answer.set()
        self.session.wait_for_log(r"\[INFO\] update installed; restarting$", 30)
        self.session.wait_for_log(start_line(NEW), 30)
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$", 30)
        self.assertEqual(len(self.log_lines(r"update check exceeded")), 1)
        self.assertEqual(self.install.siblings(), [f"quenmar-{OLD}"])

    def test_a_stalled_download_ends_and_what_it_held_goes(self):
        self.prepare(PairingSite)
        package = self.install.publish(NEW)
        self.endpoint.hold_half.add("/" + os.path.basename(package))
        sidecar = os.path.join(self.session.root, "sidecar")
        with open(sidecar, "w") as f:
            f.write(RECORDING_SIDECAR)
        os.chmod(sidecar, 0o755)
        client = self.start_client(env={"MAVO_STEAM_BROKER": sidecar})
        pid = client.proc.pid
        harness.wait_until(self.endpoint.held.is_set, 60, "the package download")

        # During the download, its file and its connection are not for the
        # programs the client starts.
        held = harness.wait_until(lambda: len(update_descriptors(pid)) >= 2 and update_descriptors(pid), 20,
                                  "the download's file and connection")
        targets = [target for target, _ in held.values()]
        self.assertTrue(any(".download-" in t for t in targets) and any(t.startswith("socket:") for t in targets),
                        held)
        for fd, (target, flags) in held.items():
            self.assertTrue(flags & O_CLOEXEC, f"descriptor {fd} ({target}) is inherited by programs")
        # The watchdog opens the game window, whose page starts the sidecar
        # while the download still runs (slowly, for longer than the stall
        # bound): it gets standard input, output and error only.
        self.session.wait_for_log(r"\[WARN\] update check exceeded 25s - starting anyway$", 40)
        self.session.wait_for_log(r"steam broker: sidecar up$", 30)
        record = harness.wait_until(lambda: os.path.exists(sidecar + ".json") and sidecar + ".json", 10,
                                    "the sidecar's record")
        with open(record) as f:
            got = json.load(f)
        self.assertEqual(sorted(int(fd) for fd in got), [0, 1, 2], got)
        self.assertFalse(self.log_lines(r"update check skipped|update downloaded"), self.session.log_text())
        self.assertTrue(mapped(pid, "quen-mar-https.so"))

        # Nothing more comes: within the bound the step ends with its record,
        # and the partial download, the connection and the module go.
        stalled = time.monotonic()
        self.endpoint.stall.set()
        self.session.wait_for_log(
            r"\[quenmar_lib::updates\]\[WARN\] update check skipped: package download failed: stalled: "
            rf"under 1024 bytes a second for {STALL_SECS} s$", STALL_SECS + 30)
        self.assertGreaterEqual(time.monotonic() - stalled, STALL_SECS - 6)
        harness.wait_until(lambda: not mapped(pid, "quen-mar-https.so"), 10, "the HTTPS module unloaded")
        self.assertEqual(update_descriptors(pid), {})
        self.assertIsNone(client.proc.poll())
        self.assertFalse(self.log_lines(r"update downloaded|update installed"), self.session.log_text())
        self.assert_installation_unchanged()

    def test_a_client_sharing_the_directory_installs_nothing_over_a_version_as_new(self):
        self.prepare()
        package = self.install.publish(NEW)
        self.endpoint.hold_first.add("/" + os.path.basename(package))
        # B runs from the same directory in a session of its own (a second
        # user's desktop, or a second login); its download is held.
        other = self.world.enter_context(harness.Session())
        b = self.start_client(session=other)
        harness.wait_until(self.endpoint.held.is_set, 60, "B's package download")
        # Meanwhile A installs the same version and restarts into it.
        self.start_client()
        self.session.wait_for_log(r"\[INFO\] update installed; restarting$", 60)
        self.session.wait_for_log(start_line(NEW), 30)
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$", 30)
        installed = snapshot(self.install.app_dir)

        # B's download ends; it finds the version there already and leaves it.
        self.endpoint.release.set()
        other.wait_for_log(r"\[INFO\] update downloaded; installing$", 30)
        other.wait_for_log(
            r"\[quenmar_lib::updates\]\[WARN\] update check skipped: the application directory already holds "
            r"version 1\.39\.0, not older than 1\.39\.0; nothing was installed$", 30)
        self.assertNotIn("update installed", other.log_text())
        self.assertIsNone(b.proc.poll(), "B goes on with the version it runs")
        self.assertEqual(snapshot(self.install.app_dir), installed)
        self.assertEqual(self.install.siblings(), [f"quenmar-{OLD}"])

    def test_installed_files_keep_no_special_bits_and_only_their_owner_writes(self):
        modes = {"quen-mar-https.so": 0o4777, "icons": 0o1777, "lib": 0o2775, "net.quenmar.client.desktop": 0o666}

        def spoil(member):
            name = member.name.split("/", 1)[-1]
            if name in modes:
                member.mode = modes[name]

        self.prepare()
        self.install.publish(NEW, spoil)
        self.start_client()
        self.session.wait_for_log(start_line(NEW), 60)
        self.session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$", 30)
        expected = {"quen-mar-https.so": 0o755, "icons": 0o755, "lib": 0o755, "net.quenmar.client.desktop": 0o644}
        for name, mode in expected.items():
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(self.install.app_dir, name)).st_mode), mode, name)
        for base, dirs, files in os.walk(self.install.app_dir):
            for name in dirs + files:
                st = os.lstat(os.path.join(base, name))
                if not stat.S_ISLNK(st.st_mode):
                    self.assertFalse(st.st_mode & (stat.S_ISUID | stat.S_ISGID | stat.S_ISVTX | 0o022),
                                     f"{os.path.join(base, name)}: {oct(st.st_mode)}")

    def sign_legacy(self, package):
        legacy = package + ".legacy.minisig"
        run_tool("minisign", "-S", "-l", "-s", self.install.secret_key, "-m", package, "-x", legacy)
        with open(legacy, encoding="utf-8") as f:
            signature = f.read()
        self.install.resign_manifest(lambda p: p.update(signature=signature))

    def window_of_width(self, width):
        for window in self.session.window_ids("^Quenmar$"):
            if self.session.window_geometry(window)["width"] == width:
                return window
        return None

    def screenshot_when_changed(self, width, name, previous=None):
        """Saves a picture of the window under build/test-artifacts/ once it
        shows more than its background colour and differs from `previous`
        (the bytes of an earlier picture); gives the picture's bytes."""
        folder = os.path.join(harness.build_dir(), "test-artifacts")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name + ".png")
        window = harness.wait_until(lambda: self.window_of_width(width), 20, f"a window {width} wide")

        def changed():
            subprocess.run(["import", "-window", window, "-strip", path], env=self.session.x_env(),
                           timeout=30, check=False)
            colours = subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True,
                                     text=True, timeout=30).stdout.strip()
            if not colours.isdigit() or int(colours) <= 1:
                return None
            with open(path, "rb") as f:
                data = f.read()
            return data if data != previous else None

        return harness.wait_until(changed, 20, f"{name}: the window's picture")

if __name__ == "__main__":
    harness.main()

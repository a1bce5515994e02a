"""The package that scripts/package makes, as a player unpacks and starts it:
the executables find the bundled libraries through their own run paths, the
launcher puts nothing on the library path, lib/ holds nothing of the host's
own stacks, the client updates itself on a host that has only what a
minimal WebKitGTK 4.1 installation brings (scripts/host-packages), and a
program that the client opens gets the player's environment.

The package is the update tests' installed client (made by the setup test
e2e_update_clients with scripts/package).
"""

import os
import re
import subprocess
import unittest

import harness
import site_game
import test_updates
import update_site

VERSION = "1.38.0+1"

# Libraries of the host's graphics, sound, GLib and TLS stacks, what
# WebKit's processes load (glib-networking's GnuTLS family), the C and C++
# runtimes, and GTK and WebKitGTK themselves: never in lib/.
EXCLUDED = re.compile(
    r"^(ld-linux|libc\.so|libm\.so|libstdc\+\+|libgcc_s|libGL|libEGL|libgbm|libdrm|libvulkan|libX|libxcb|"
    r"libwayland|libxkbcommon|libepoxy|libcairo|libpango|libharfbuzz|libfreetype|libfontconfig|libasound|"
    r"libpulse|libpipewire|libgst|libdbus-1|libsystemd|libudev|libglib-2|libgobject-2|libgio-2|libgmodule-2|"
    r"libgthread-2|libffi|libgnutls|libnettle|libhogweed|libgmp|libp11-kit|libtasn1|libidn2|libunistring|"
    r"libssl|libcrypto|libgtk-3|libgdk-3|libgdk_pixbuf|libatk|libwebkit2gtk|libjavascriptcoregtk|libsoup)")

# Hides every file that the list names behind an empty file, in the private
# mount namespace it runs in, then starts the program.
HIDE_LIBRARIES = """#!/bin/sh
set -e
list=$1
shift
empty=$(mktemp)
while IFS= read -r file; do mount --bind "$empty" "$file"; done < "$list"
exec "$@"
"""

# Where the dynamic loader finds a library by name: its cache and the
# default folders.
LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/lib/x86_64-linux-gnu", "/usr/lib", "/lib")
LOADER = "/lib64/ld-linux-x86-64.so.2"

# Records the environment that the client's opener hands over.
RECORDING_OPENER = """#!/bin/sh
env > "{out}.part"
mv "{out}.part" "{out}"
"""

os.environ.pop("LD_LIBRARY_PATH", None)


def package_path():
    folder = os.environ.get("QUENMAR_UPDATE_E2E_DIR") or os.path.join(harness.build_dir(), "update-e2e")
    return os.path.join(folder, "packages", f"quenmar-{VERSION}-linux-x86_64.tar.gz")


def run_path(elf):
    out = subprocess.run(["readelf", "-d", elf], capture_output=True, text=True, timeout=30, check=True).stdout
    m = re.search(r"\((RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", out)
    return (m.group(1), m.group(2)) if m else None


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item]
    return {k.decode(): v.decode() for k, v in pairs}


def source_dir():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.environ.get("QUENMAR_SOURCE_DIR") or os.path.join(here, "..", "..")


def libraries_beyond_a_minimal_host():
    """Every library that the loader could find on this machine and that no
    package of a minimal WebKitGTK 4.1 host holds, as the real files."""
    script = os.path.join(source_dir(), "scripts", "host-packages")
    host = subprocess.run([script], capture_output=True, text=True, timeout=120, check=True).stdout.split()
    # Packages of the set that this machine lacks are reported and skipped.
    listed = subprocess.run(["dpkg-query", "-L", *host], capture_output=True, text=True, timeout=120).stdout
    host_files = {os.path.realpath(line) for line in listed.splitlines() if line.startswith("/")}
    found = set()
    for folder in LIBRARY_DIRS:
        if os.path.isdir(folder):
            found.update(os.path.join(folder, n) for n in os.listdir(folder) if ".so" in n)
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, timeout=60, check=True).stdout
    found.update(line.split("=>", 1)[1].strip() for line in cache.splitlines() if "=>" in line)
    real = {os.path.realpath(path) for path in found}
    return sorted(path for path in real if os.path.isfile(path) and path not in host_files)


def can_unshare():
    if os.geteuid() != 0:
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=10).returncode == 0


class PackageTest(unittest.TestCase):
    def unpack(self, session):
        apps = os.path.join(session.root, "apps")
        os.makedirs(apps)
        subprocess.run(["tar", "-xzf", package_path(), "-C", apps], check=True, timeout=120)
        return os.path.join(apps, f"quenmar-{VERSION}")

    def env(self, site, extra=None):
        # The test client asks 127.0.0.1 for updates; through the closed proxy
        # port it meets no update endpoint of a test running beside this one.
        return {"MAVO_ORIGIN": site.origin, "no_proxy": "", "NO_PROXY": "", **(extra or {})}

    def test_executables_and_libraries_carry_their_run_paths(self):
        with harness.Session() as session:
            app = self.unpack(session)
            self.assertEqual(run_path(os.path.join(app, "quen-mar")), ("RUNPATH", "$ORIGIN/lib"))
            libs = sorted(os.listdir(os.path.join(app, "lib")))
            self.assertTrue(libs, "the package bundles libcurl, libarchive and others")
            for name in libs:
                self.assertEqual(run_path(os.path.join(app, "lib", name)), ("RUNPATH", "$ORIGIN"), name)
                self.assertIsNone(EXCLUDED.match(name), f"{name} belongs to the host")

    @unittest.skipUnless(can_unshare(), "needs the superuser and a private mount namespace")
    def test_updates_on_a_host_with_only_what_webkitgtk_brings(self):
        hidden = libraries_beyond_a_minimal_host()
        # The host copies of what the package bundles are hidden with the rest.
        self.assertTrue(any(os.path.basename(path).startswith("libcurl.so.4") for path in hidden), hidden)
        with harness.FakeSite() as site, harness.Session() as session:
            install = test_updates.Installation(session)
            with update_site.UpdateEndpoint(install.serve, install.certs, test_updates.port()) as endpoint:
                install.publish(test_updates.NEW)
                listed = os.path.join(session.root, "hidden-libraries.txt")
                with open(listed, "w") as f:
                    f.write("".join(path + "\n" for path in hidden))
                hide = os.path.join(session.root, "hide-libraries.sh")
                with open(hide, "w") as f:
                    f.write(HIDE_LIBRARIES)
                os.chmod(hide, 0o755)
                env = {"MAVO_ORIGIN": site.origin, "SSL_CERT_FILE": endpoint.ca_file}
                client = session.start("-m", hide, listed, install.launcher, env=env, program="unshare")
                session.wait_for_log(test_updates.start_line(test_updates.OLD), 60)
                session.wait_for_log(r"\[quenmar_lib::updates\]\[(INFO\] update installed; restarting|"
                                     r"WARN\] update check skipped: .*)$", 90)
                self.assertNotIn("update check skipped", session.log_text())
                session.wait_for_log(test_updates.start_line(test_updates.NEW), 30)
                # The new client loads the module again for its own check.
                session.wait_for_log(r"\[quenmar_lib::updates\]\[INFO\] client is up to date$", 60)
                session.wait_for_game_window(60)
                self.assertNotIn("cannot load the HTTPS module", session.log_text())
                self.assertNotIn("LD_LIBRARY_PATH", environment_of(client.proc.pid))
                with open(f"/proc/{client.proc.pid}/maps") as f:
                    maps = f.read()
                # libcurl lives in the update check's module, which is gone again
                # once the check ended; these stay for the life of the client.
                for name in ("libarchive.so.13", "libsodium.so.23"):
                    self.assertIn(os.path.join(install.app_dir, "lib", name), maps)
                # The tray indicator, which the client loads only once it stays
                # resident, and the sidecar, when the build has one: the loader
                # finds all they need on the same host.
                for name in ("lib/libayatana-appindicator3.so.1", "steam-broker"):
                    path = os.path.join(install.app_dir, name)
                    if name.startswith("lib/") or os.path.exists(path):
                        loaded = subprocess.run(["unshare", "-m", hide, listed, LOADER, "--list", path],
                                                capture_output=True, text=True, timeout=60)
                        self.assertEqual(loaded.returncode, 0, f"{name}:\n{loaded.stdout}{loaded.stderr}")

    def test_an_opened_program_gets_the_players_environment(self):
        cases = [
            ("no library path", None, None),
            ("the entry an older launcher left", "{app}/lib", None),
            ("the player's own path with ours after it", "/opt/player/lib:{app}/lib", "/opt/player/lib"),
        ]
        for name, given, expected in cases:
            with self.subTest(name):
                site = site_game.GameSite()
                self.addCleanup(site.stop)
                with harness.Session() as session:
                    app = self.unpack(session)
                    out = os.path.join(session.root, "opener-env.txt")
                    self.install_opener(session, out)
                    extra = {"LD_LIBRARY_PATH": given.format(app=app)} if given else {}
                    client = session.start(env=self.env(site, extra), program=os.path.join(app, "quenmar"))
                    session.wait_for_game_window(60)
                    # The launcher put nothing on the client's library path.
                    self.assertEqual(environment_of(client.proc.pid).get("LD_LIBRARY_PATH"), expected, name)
                    site.wait_loaded("/")
                    site.run_js("window.mavoDesktop.openExternal('https://example.org/env-check')")
                    harness.wait_until(lambda: os.path.exists(out), 20, "the opener to run")
                    with open(out) as f:
                        env = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
                    self.assertEqual(env.get("LD_LIBRARY_PATH"), expected, name)
                    self.assertEqual(env.get("HOME"), session.path("home"), name)

    def install_opener(self, session, out):
        script = os.path.join(session.root, "record-env.sh")
        with open(script, "w") as f:
            f.write(RECORDING_OPENER.format(out=out))
        os.chmod(script, 0o755)
        apps = os.path.join(session.path("data"), "applications")
        os.makedirs(apps, exist_ok=True)
        with open(os.path.join(apps, "quenmar-test-opener.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Test opener\n"
                    f"Exec={script} %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n")
        with open(os.path.join(session.path("config"), "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=quenmar-test-opener.desktop\n")


if __name__ == "__main__":
    harness.main()

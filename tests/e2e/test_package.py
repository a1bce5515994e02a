"""The package that scripts/package makes, as a player unpacks and starts it:
the executables find the bundled libraries through their own run paths, the
launcher puts nothing on the library path, lib/ holds nothing of the host's
own stacks, the client starts where the bundled copies are the only ones,
and a program that the client opens gets the player's environment.

The package is the update tests' installed client (made by the setup test
e2e_update_clients with scripts/package).
"""

import os
import re
import subprocess
import unittest

import harness
import site_game

VERSION = "1.38.0+1"
MATCH = r"\[quenmar_lib::bridge\]\[INFO\] version 1\.38\.0\+1 \(matches the live changelog\)$"

# Libraries of the host's graphics, sound, GLib and TLS stacks, what
# WebKit's processes load (glib-networking's GnuTLS family), the C and C++
# runtimes, and GTK and WebKitGTK themselves: never in lib/.
EXCLUDED = re.compile(
    r"^(ld-linux|libc\.so|libm\.so|libstdc\+\+|libgcc_s|libGL|libEGL|libgbm|libdrm|libvulkan|libX|libxcb|"
    r"libwayland|libxkbcommon|libepoxy|libcairo|libpango|libharfbuzz|libfreetype|libfontconfig|libasound|"
    r"libpulse|libpipewire|libgst|libdbus-1|libsystemd|libudev|libglib-2|libgobject-2|libgio-2|libgmodule-2|"
    r"libgthread-2|libffi|libgnutls|libnettle|libhogweed|libgmp|libp11-kit|libtasn1|libidn2|libunistring|"
    r"libssl|libcrypto|libgtk-3|libgdk-3|libgdk_pixbuf|libatk|libwebkit2gtk|libjavascriptcoregtk|libsoup)")

# Hides the host's copy of every library in lib/ behind an empty file, in
# the private mount namespace it runs in, then starts the program.
HIDE_HOST_COPIES = """#!/bin/sh
set -e
app=$1
shift
empty=$(mktemp)
for lib in "$app"/lib/*; do
  name=$(basename "$lib")
  for dir in /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu /usr/lib /lib; do
    if [ -e "$dir/$name" ]; then mount --bind "$empty" "$(readlink -f "$dir/$name")"; fi
  done
done
exec "$@"
"""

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
    def test_starts_where_the_bundled_libraries_are_the_only_copies(self):
        with harness.FakeSite() as site, harness.Session(env=self.env(site)) as session:
            # A live version makes the boot page's ready report leave a record.
            site.changelog = {"items": [{"version": VERSION}]}
            app = self.unpack(session)
            hide = os.path.join(session.root, "hide-host-copies.sh")
            with open(hide, "w") as f:
                f.write(HIDE_HOST_COPIES)
            os.chmod(hide, 0o755)
            client = session.start("-m", hide, app, os.path.join(app, "quenmar"), program="unshare")
            session.wait_for_log(r"\[quenmar_lib\]\[INFO\] Quenmar 1\.38\.0\+1 starting; origin ", 30)
            session.wait_for_boot_window(20)
            # The boot page ran and reported ready.
            session.wait_for_log(MATCH, 30)
            self.assertNotIn("LD_LIBRARY_PATH", environment_of(client.proc.pid))
            with open(f"/proc/{client.proc.pid}/maps") as f:
                maps = f.read()
            # libcurl lives in the update check's module, which is gone again
            # once the check ended; these stay for the life of the client.
            for name in ("libarchive.so.13", "libsodium.so.23"):
                self.assertIn(os.path.join(app, "lib", name), maps)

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

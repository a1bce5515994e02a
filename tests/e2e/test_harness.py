"""The fake site answers each changelog mode as later tests expect."""

import json
import socket
import unittest
import urllib.error
import urllib.request

import harness


def fetch(url, timeout=5):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class FakeSiteTest(unittest.TestCase):
    def test_changelog_modes(self):
        with harness.FakeSite() as site:
            url = site.origin + "/api/changelog"
            cases = [
                ("json", 200, lambda body: json.loads(body)["version"] == harness.VERSION),
                ("error500", 500, lambda body: body == b"internal error"),
                ("bad_json", 200, lambda body: body == b"{not json"),
            ]
            for mode, status, body_ok in cases:
                with self.subTest(mode):
                    site.changelog_mode = mode
                    got_status, headers, body = fetch(url)
                    self.assertEqual(got_status, status)
                    self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
                    self.assertTrue(body_ok(body), body)

            site.changelog_mode = "no_answer"
            with self.assertRaises((socket.timeout, urllib.error.URLError, TimeoutError)):
                fetch(url, timeout=0.5)
            self.assertEqual(len(site.requested("/api/changelog")), 4)

    def test_pages(self):
        with harness.FakeSite() as site:
            for path in ("/", "/play", "/play?connect=10.0.0.5%3A1"):
                with self.subTest(path):
                    status, headers, body = fetch(site.origin + path)
                    self.assertEqual(status, 200)
                    self.assertIn(b"<title>Quenmar</title>", body)
            self.assertEqual(fetch(site.origin + "/missing")[0], 404)


if __name__ == "__main__":
    harness.main()

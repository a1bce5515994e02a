#!/usr/bin/python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/corpus/<target>/.

Each seed is one small input, named by what it shows. The seeds are kept in
the repository; run this again after changing them here. Inputs follow the
formats that each fuzz/<target>_fuzz.cpp describes at its top.
"""

import base64
import json
import pathlib
import shutil
import struct

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"

URL = {
    "game-page-with-link": "https://quenmar.net/play?connect=10.0.0.5%3A27015&mod=lumbra",
    "capitals-and-trailing-dot": "HTTPS://QUENMAR.NET./Play/",
    "userinfo-ipv6-port-dots": "http://user:pa ss@[::1]:8080/a/../b?q#f",
    "about-blank": "about:blank",
    "blob-of-the-site": "blob:https://quenmar.net/5f0c",
    "data-with-space": "data:text/plain,hello world",
    "opaque-path-trailing-spaces": "data:space   ?q",
    "file-drive-letter": "file:///C:/x/../y",
    "command-double-slash": "mavocmd://app//quit",
    "command-with-escapes": "mavocmd://steam/pair?token=a+b%20c",
    "path-that-looks-like-a-host": "web+demo:/.//not-a-host/",
    "punycode-host": "http://xn--nxasmq6b.com/",
    "unicode-host": "http://m\u00fcnchen.de/stra\u00dfe",
    "hyphen-labels": "https://-b\u00fccher-.ab--\u00fc.example/",
    "long-and-empty-labels": "https://\u00fc" + "a" * 70 + "..example/",
    "right-to-left-label": "https://1\u05e9.example/",
    "full-width-dots-and-digits": "https://\uff11\uff12\uff17\uff0e0\u30020\uff0e1/",
    "joiner-and-soft-hyphen": "https://a\u200db\u00ad.example/",
    "ipv4-in-hex": "http://0x7f.1/",
    "ipv6-compressed": "http://[1:0::]/",
    "port-out-of-range": "http://a.b:65536/",
    "bad-percent-host": "http://%zz/",
    "mailto": "mailto:player@quenmar.net",
    "javascript": "javascript:alert(1)",
    "surrounding-controls": " \t https://a.b/\n ",
    "encoded-dot-segments": "http://a/%2e%2E/b/./c",
    "default-port-kept-out": "ws://x:80/",
    "non-special-with-port": "sc://Host:1234/p?q#f",
    "relative-with-base": "http://example.com/a/b\n../x",
    "query-only-relative": "https://a.b/c/d\n?x#y",
    "scheme-relative": "https://a.b/c\n//other/path",
    "backslashes": "https:\\\\quenmar.net\\play",
    "no-scheme": "quenmar.net/play",
}

FORM = {
    "two-pairs": "a=b&c=d",
    "plus-and-escape": "+%20+=%2B",
    "broken-escapes-and-empty-pieces": "%zz&=&&a",
    "invalid-utf8": b"k=\xff\xfe&\xc3",
    "game-page-query": "connect=10.0.0.5%3A27015&mod=lumbra",
    "second-equals-sign": "a=1=2",
    "euro-and-cut-sequence": "%E2%82%AC=%e2%82",
    "ampersands-only": "&&&",
    "lone-equals": "=",
    "name-only": "k",
    "lines-for-pairs": "name\nvalue with spaces\n\u00e9\n",
}

DEEPLINK = {
    "query-form-capitals-spaces": " MAVO://Connect?IP=10.0.0.5:27015&Mod=Lumbra ",
    "trailing-slashes": "mavo://10.0.0.5:27015///",
    "connect-path-form": "quenmar://connect/10.0.0.5:27015/",
    "second-address-key-wins": "mavo://connect?server=bad&ip=10.0.0.5:27015",
    "mod-without-address": "mavo://connect?mod=ferro",
    "unknown-mod": "mavo://connect?ip=10.0.0.5:27015&mod=other",
    "slash-before-query": "mavo://connect/?ip=10.0.0.5:27015",
    "empty-head": "mavo://?ip=10.0.0.5:27015",
    "path-after-address": "mavo://10.0.0.5:27015/x",
    "percent-encoded-address": "mavo://connect?ip=10.0.0.5%3A27015",
    "plus-and-zeros-in-port": "mavo://h:+00027015",
    "port-zero": "mavo://h:0",
    "port-too-large": "mavo://h:65536",
    "negative-port": "mavo://h:-1",
    "space-in-port": "mavo://h:27 015",
    "host-of-253-bytes": "mavo://" + "a" * 253 + ":1",
    "host-of-254-bytes": "mavo://" + "a" * 254 + ":1",
    "host-edges": "mavo://.a:1",
    "double-dot-host": "mavo://a..b:1",
    "underscore-host": "mavo://a_b:1",
    "bracketed-ipv6": "mavo://[::1]:1",
    "non-ascii-host": "mavo://h\u00f6st:1",
    "dot-dash-host": "mavo://a.-b:1",
    "capitals-kept": "mavo://GameHost:27015",
    "other-scheme": "foo://bar:1",
    "address-alone": " 10.0.0.5:27015 ",
    "gamedir-key": "quenmar://CONNECT?connect=h:9&gamedir= FERRO ",
}

DEEPLINK_EVENT = {
    "one-link-before-launch": '0["mavo://10.0.0.5:27015"]',
    "one-link-after-launch": '3["mavo://10.0.0.5:27015"]',
    "launched-without-window": '1["mavo://10.0.0.5:27015"]',
    "first-valid-wins": '3["foo://bar","mavo://10.0.0.5:1","mavo://10.0.0.6:2"]',
    "not-an-array": '3"mavo://h:1"',
    "element-not-a-text": '3["mavo://h:1", 5]',
    "element-not-a-url": '3["mavo://h:1", "not a url"]',
    "trailing-text": '3["mavo://h:1"] x',
    "white-space-around": '3 \n[ "MAVO://Connect?IP=10.0.0.5:27015&Mod=Lumbra" ]\t',
    "empty-array": "3[]",
    "web-address-first": '3["https://quenmar.net/","quenmar://connect/h:1/"]',
    "percent-encoded": '3["mavo://connect?ip=10.0.0.5%3A27015"]',
    "escaped-unicode": '2["mavo://h\\u00f6:1","mavo://h:2"]',
}

TITLE_BRIDGE = {
    "site-minimise": "\nhttps://quenmar.net/play\nmavocmd:app/minimize",
    "www-quit": "\nhttps://www.quenmar.net/\nmavocmd:app/quit",
    "other-subdomain": "\nhttps://evil.quenmar.net/\nmavocmd:app/quit",
    "capitals-trailing-dots": "\nhttps://QUENMAR.NET../\nmavocmd:app/minimize",
    "lookalike-host": "\nhttps://quenmar.net.evil.example/\nmavocmd:app/quit",
    "marker-after-text": "\nhttps://quenmar.net/\nword mavocmd:app/quit",
    "marker-in-capitals": "\nhttps://quenmar.net/\nMAVOCMD:app/quit",
    "marker-alone": "\nhttps://quenmar.net/\nmavocmd:",
    "open-command": "\nhttps://quenmar.net/\nmavocmd:app/open?url=https%3A%2F%2Fexample.com",
    "unparseable-command": "\nhttps://quenmar.net/\nmavocmd:[bad/quit",
    "document-not-an-address": "\nnot an address\nmavocmd:app/quit",
    "document-without-host": "\nabout:blank\nmavocmd:app/quit",
    "plain-http-on-the-site": "\nhttp://quenmar.net/\nmavocmd:app/minimize",
    "another-port-of-the-origin": "http://127.0.0.1:8080\nhttp://127.0.0.1:8081/\nmavocmd:app/minimize",
    "local-origin": "http://localhost:5173\nhttp://localhost:9999/\nmavocmd:app/minimize",
    "staging-origin": "https://staging.example\nhttps://quenmar.net/\nmavocmd:app/minimize",
    "www-origin-apex-document": "https://www.quenmar.net/\nhttps://quenmar.net/\nmavocmd:steam/pair?token=abc",
    "boot-ready": "\nhttps://quenmar.net/\nmavocmd:boot/ready?sitever=1.38.0&ua=x",
    "bad-origin": "not a url\nhttps://quenmar.net/\nmavocmd:app/minimize",
    "first-part": "\nhttps://quenmar.net/\nmavocmd:#1/2:app/open?url=https%3A%2F%2F",
    "part-from-other-subdomain": "\nhttps://evil.quenmar.net/\nmavocmd:#1/2:steam/pair?token=abcdefghijklmnop",
    "part-out-of-place": "\nhttps://quenmar.net/\nmavocmd:#2/2:quit",
}

NAVIGATION = {
    "about-blank": "\nhttps://quenmar.net/\nabout:blank",
    "blob": "\nhttps://quenmar.net/\nblob:https://quenmar.net/1",
    "data": "\nhttps://quenmar.net/\ndata:text/html,x",
    "blob-of-another-origin": "\nhttps://quenmar.net/\nblob:https://evil.example/1",
    "blob-of-another-port": "http://127.0.0.1:8080\nhttp://127.0.0.1:8080/\nblob:http://127.0.0.1:8081/1",
    "about-srcdoc": "\nhttps://quenmar.net/\nabout:srcdoc",
    "mailto": "\nhttps://quenmar.net/\nmailto:a@b",
    "file": "\nhttps://quenmar.net/\nfile:///etc/passwd",
    "command-from-site": "\nhttps://quenmar.net/\nmavocmd://app/minimize",
    "command-from-subdomain": "\nhttps://evil.quenmar.net/\nmavocmd://app/minimize",
    "other-host": "\nhttps://quenmar.net/\nhttps://other.example/page",
    "subdomain-page": "\nhttps://quenmar.net/\nhttps://sub.quenmar.net/news",
    "play-connect-lumbra": "\nhttps://quenmar.net/\nhttps://quenmar.net/play?connect=h:1&mod=lumbra",
    "play-match-and-connect": "\nhttps://quenmar.net/\nhttps://quenmar.net/play?match=1&connect=x",
    "play-capital-key": "\nhttps://quenmar.net/\nhttps://quenmar.net/play?Match=1",
    "play-path-variants": "\nhttps://quenmar.net/\nhttps://quenmar.net/PLAY/",
    "play-html": "\nhttps://quenmar.net/\nhttps://quenmar.net/play.html?host=1",
    "play-ferro": "\nhttps://quenmar.net/\nhttps://quenmar.net/play?mod=ferro",
    "external-capitals": "\nhttps://quenmar.net/\nHTTPS://Example.COM/",
    "ftp": "\nhttps://quenmar.net/\nftp://x/",
    "bare-word": "\nhttps://quenmar.net/\nword",
    "local-origin": "http://localhost:5173\nhttp://localhost:5173/\nhttp://localhost:5173/play",
    "trailing-dot-host": "\nhttps://quenmar.net/\nhttps://quenmar.net./",
    "leading-dot-host": "\nhttps://quenmar.net/\nhttps://.quenmar.net/",
    "lookalike-host": "\nhttps://quenmar.net/\nhttps://xquenmar.net/",
}

# The fuzz target's key pair comes from the seed bytes (i * 7 + 1) mod 256;
# this is its Ed25519 public key, as openssl derives it from that seed.
PUBLIC_KEY = bytes.fromhex("e4030998cfd5ad1723c169f956aa0b9eb8619b5992bd612c2af428ebc79f8df0")
KEY_ID = b"Quenmar!"
FIXED_DATA = b"quenmar-1.39.0-linux-x86_64.tar.gz\nthe package's bytes\n"


def key_file(key_id, key):
    line = base64.b64encode(b"Ed" + key_id + key)
    return b"untrusted comment: minisign public key\n" + line + b"\n"


def edit(offset, xor):
    return bytes([offset & 0xFF, offset >> 8, xor])


MINISIGN = {
    "valid-hashed-unchanged": b"e\x00",
    "valid-legacy-unchanged": b"e\x01",
    "untrusted-comment-edited": b"e\x00" + edit(0, 0x20),
    "signature-line-edited": b"e\x00" + edit(60, 0x01),
    "algorithm-tag-edited": b"e\x01" + edit(48, 0x02),
    "trusted-comment-edited": b"e\x00" + edit(170, 0x01),
    "global-signature-edited": b"e\x01" + edit(240, 0x02),
    "line-feed-to-carriage-return": b"e\x00" + edit(46, 0x07),
    "data-exact": b"d" + FIXED_DATA,
    "data-appended": b"d" + FIXED_DATA + b"x",
    "data-cut": b"d" + FIXED_DATA[:-1],
    "data-bit-flipped": b"d" + FIXED_DATA[:5] + bytes([FIXED_DATA[5] ^ 1]) + FIXED_DATA[6:],
    "data-empty": b"d",
    "signature-shape": b"suntrusted comment: x\nRUQ=\ntrusted comment: y\nAAAA\n",
    "signature-crlf": b"suntrusted comment: x\r\nRUQ=\r\ntrusted comment: y\r\nAAAA\r\n",
    "signature-empty": b"s",
    "key-ours": b"k" + key_file(KEY_ID, PUBLIC_KEY),
    "key-ours-line-only": b"k" + base64.b64encode(b"Ed" + KEY_ID + PUBLIC_KEY),
    "key-other-id": b"k" + key_file(b"Another!", PUBLIC_KEY),
    "key-other-key": b"k" + key_file(KEY_ID, bytes(32)),
    "key-extra-line": b"k" + key_file(KEY_ID, PUBLIC_KEY) + b"more\n",
    "base64-groups": b"bYWJj",
    "base64-padded": b"bYWI=",
    "base64-padding-inside": b"bYQ==YWJj",
    "base64-high-bytes": b"b" + b"\x9e" * 12 + b"W\x9e\x9e\x9eYWJj",
}

MANIFEST_SIGNATURE = "untrusted comment: x\\nRUQ=\\ntrusted comment: y\\nAAAA\\n"


def manifest(version='"1.39.0"', url='"https://quenmar.net/p.tar.gz"', signature=None, extra="", size="41943040"):
    sig = '"%s"' % MANIFEST_SIGNATURE if signature is None else signature
    return ('{"version": %s, "pub_date": "2025-06-01T12:00:00Z", "notes": "n"%s, "platforms": '
            '{"linux-x86_64": {"url": %s, "signature": %s, "size": %s}}}' % (version, extra, url, sig, size))


UPDATE_MANIFEST = {
    "newer-release": manifest(),
    "http-package": manifest(url='"http://quenmar.net/p.tar.gz"'),
    "capital-scheme": manifest(url='"HTTPS://quenmar.net/p.tar.gz"'),
    "blank-signature": manifest(signature='" \\n\\t"'),
    "other-build-only": manifest(version='"1.38.0+2"'),
    "same-release": manifest(version='"1.38.0"'),
    "pre-release": manifest(version='"1.39.0-rc.1"'),
    "v-prefix": manifest(version='"v1.39.0"'),
    "version-number": manifest(version="1.39"),
    "notes-null": manifest(extra=', "notes": null'),
    "huge-number": manifest(version='"18446744073709551616.0.0"'),
    "size-at-the-cap": manifest(size="268435456"),
    "size-past-the-cap": manifest(size="268435457"),
    "size-negative": manifest(size="-1"),
    "size-fraction": manifest(size="1.5"),
    "no-platforms": '{"version": "1.39.0"}',
    "array": '["1.39.0"]',
    "versions-pre-release-order": "1.0.0-alpha\n1.0.0-alpha.1",
    "versions-build-ignored": "1.0.0-rc.1+build.5\n1.0.0-rc.1+x",
    "versions-leading-zero": "01.0.0\n1.0.0",
    "versions-numeric-and-text": "1.0.0-0.3.7\n1.0.0-x.7.z.92",
    "versions-empty-identifier": "1.0.0-a..b\n1.0.0-",
}

MAGIC = b"quenmar-instance/1\n"
INSTANCE_MESSAGE = {
    "launch-with-link": MAGIC + b"/home/p\0/opt/quenmar/quen-mar\0mavo://10.0.0.5:27015\0",
    "magic-alone": MAGIC,
    "directory-only": MAGIC + b"\0",
    "no-final-nul": MAGIC + b"/home/p\0arg",
    "other-magic": b"quenmar-instance/2\n/\0a\0",
    "invalid-utf8": MAGIC + b"/\0\xff\xfe\0",
    "empty-arguments": MAGIC + b"/\0\0\0",
    "lines-for-fields": b"/home/p\n/opt/quenmar/quen-mar\nmavo://h:1\n",
    "below-the-limit": b"R\x00a\nb",
    "at-the-limit": b"R\x01a\nb",
    "above-the-limit": b"R\x02a\nb",
}

PACKAGE_PATHS = {
    "client": "quenmar/quen-mar\n",
    "library-link": "quenmar/lib/libx.so\n../lib/liby.so",
    "absolute": "/etc/passwd\n",
    "climbs": "../x\n",
    "climbs-later": "quenmar/../../x\n",
    "dots-and-empty-parts": "./quenmar/./a//b\n",
    "link-to-the-top": "quenmar/a/link\n..",
    "link-out-of-the-top": "quenmar/a/link\n../../x",
    "link-absolute": "quenmar/link\n/abs",
    "link-empty": "quenmar/link\n",
    "link-down-and-up": "quenmar/a/b/c\n../../d/./e",
    "link-climbs-out-and-back-in": "top/link\n../../staging/x",
    "nul-in-name": "quenmar/a\0/../..\nx",
    "backslashes": "quenmar\\..\\x\n..\\..",
    "dots-inside-names": "quenmar/a..b\n...",
    "trailing-slash": "quenmar/dir/\n./",
}


def sbrk(payload):
    return b"SBRK" + struct.pack("<H", len(payload)) + payload


SBRK_FRAMES = {
    "one-frame": sbrk(b"sb_connect\n"),
    "two-frames": sbrk(b"a") + sbrk(b"bc"),
    "empty-payload": sbrk(b""),
    "header-of-five-bytes": b"SBRK\x04",
    "cut-payload": b"SBRK\x05\x00abc",
    "bad-magic": b"SBRX\x00\x00",
    "bad-magic-after-frame": sbrk(b"ok") + b"XBRK\x00\x00",
    "length-4096-announced": b"SBRK\x00\x10" + b"x" * 10,
    "length-4097-announced": b"SBRK\x01\x10",
    "length-65535-announced": b"SBRK\xff\xff",
    "lines-for-payloads": "sb_gamedir ferro\n\nsb_connect 1.2.3.4:27015 0 1 -5\n",
    "payload-of-4095-bytes": "*a\n",
    "payload-of-4096-bytes": "*b\n",
    "payload-of-4097-bytes": "*c\nafter\n",
}


def connect_answer(challenge, ticket, length=None, extra=b""):
    n = len(ticket) if length is None else length
    return b"sb_connect\n" + struct.pack("<i", challenge) + bytes(8) + struct.pack("<I", n) + ticket + extra


def for_challenge(challenge, payload):
    return struct.pack("<i", challenge) + payload


MINT_ANSWER = {
    "ticket-of-ten-bytes": for_challenge(7, connect_answer(7, b"0123456789")),
    "challenge-minus-five": for_challenge(-5, connect_answer(-5, b"tk")),
    "challenge-mismatch": for_challenge(6, connect_answer(7, b"tk")),
    "bytes-after-the-ticket": for_challenge(1, connect_answer(1, b"abc", extra=b"trailing")),
    "truncated-ticket": for_challenge(1, connect_answer(1, b"012345678", length=10)),
    "empty-ticket": for_challenge(1, connect_answer(1, b"")),
    "truncated-response-26-bytes": for_challenge(1, connect_answer(1, b"")[:26]),
    "ten-bytes": for_challenge(1, b"sb_connect"),
    "empty-payload": for_challenge(1, b""),
    "other-head": for_challenge(1, b"sb_gamedir\n" + bytes(20)),
    "ticket-length-huge": for_challenge(0, connect_answer(0, b"x", length=0xFFFFFFFF)),
    "no-challenge-bytes": b"\x01",
}


def backend(message, sidecar=None):
    """Compact JSON; `sidecar` pads to the length that picks the stand-in sidecar (odd) or none (even)."""
    text = message if isinstance(message, str) else json.dumps(message, separators=(",", ":"))
    if sidecar is not None and (len(text) % 2 == 1) != sidecar:
        text += " "
    return text


CENTRAL_MESSAGE = {
    "ready": backend({"t": "ready"}),
    "draining": backend({"t": "draining"}),
    "broker-token": backend({"t": "broker_token", "token": "new-token"}),
    "broker-token-empty": backend({"t": "broker_token", "token": ""}),
    "broker-token-number": backend({"t": "broker_token", "token": 5}),
    "ticket-request-with-sidecar": backend(
        {"t": "steam_ticket_req", "id": "r1", "challenge": 4294967291, "server": "1.2.3.4:27015",
         "steamid": "7656", "secure": 2, "gamedir": "lumbra"}, sidecar=True),
    "ticket-request-without-sidecar": backend(
        {"t": "steam_ticket_req", "id": "r1", "challenge": 5, "server": "1.2.3.4:27015"}, sidecar=False),
    "ticket-request-empty-steamid": backend(
        {"t": "steam_ticket_req", "id": "r2", "server": "s:1", "steamid": ""}, sidecar=True),
    "ticket-request-fraction-challenge": backend(
        {"t": "steam_ticket_req", "id": "r3", "challenge": 5.0, "server": "s:1", "secure": True}, sidecar=True),
    "ticket-request-huge-challenge": backend(
        '{"t":"steam_ticket_req","id":"r4","challenge":18446744073709551615,"server":"s:1","secure":-1}',
        sidecar=True),
    "ticket-request-no-server-gamedir": backend(
        {"t": "steam_ticket_req", "id": "r5", "server": "", "gamedir": "ferro"}, sidecar=True),
    "ticket-request-refused-gamedir": backend(
        {"t": "steam_ticket_req", "id": "r6", "server": "s:1", "gamedir": "ferro\nlumbra"}, sidecar=True),
    "ticket-request-empty-gamedir": backend(
        {"t": "steam_ticket_req", "id": "r7", "server": "s:1", "gamedir": ""}, sidecar=True),
    "ticket-request-gamedir-with-c1": backend(
        {"t": "steam_ticket_req", "id": "r8", "server": "s:1", "gamedir": "Ferr\u00f2 Vale\u0085"}, sidecar=True),
    "ticket-request-numeric-id": backend({"t": "steam_ticket_req", "id": 7, "server": "s:1"}),
    "ticket-request-empty-id": backend({"t": "steam_ticket_req", "id": "", "server": "s:1"}),
    "unknown-type": backend({"t": "Ready"}),
    "type-not-a-string": backend({"t": 1}),
    "array": '[{"t":"ready"}]',
    "json-string": '"ready"',
    "not-json": "t=ready",
    "invalid-utf8": b'{"t":"ready","x":"\xff"}',
}


def card(document, origin=""):
    text = document if isinstance(document, str) else json.dumps(document, ensure_ascii=False)
    return origin + "\n" + text


PAGE_CARD = {
    "version-only": card({"v": 1}),
    "full-card": card({"v": 1, "details": "Playing", "state": "In a match", "largeImage": "icon",
                       "largeText": "Ferrovale", "smallImage": "https://quenmar.net/img/a.png#f", "smallText": "x",
                       "joinUrl": " https://other.example/join ", "start": 1700000000, "partySize": 2,
                       "partyMax": 4}),
    "version-fraction": card({"v": 1.0}),
    "version-string": card({"v": "1"}),
    "version-two": card({"v": 2, "joinUrl": "http://x"}),
    "array": card([1]),
    "party-edges": card({"v": 1, "partySize": 64, "partyMax": 64}),
    "party-too-large": card({"v": 1, "partySize": 3, "partyMax": 2}),
    "party-zero-of-one": card({"v": 1, "partySize": 0, "partyMax": 1}),
    "start-negative": card({"v": 1, "start": -5}),
    "details-200-chars": card({"v": 1, "details": "d" * 200}),
    "cut-leaves-a-space": card({"v": 1, "details": "a" * 127 + " b"}),
    "two-byte-characters": card({"v": 1, "state": "\u00e9" * 128}),
    "image-capital": card({"v": 1, "largeImage": "Icon"}),
    "image-33-letters": card({"v": 1, "largeImage": "a" * 33}),
    "image-with-query": card({"v": 1, "largeImage": "https://quenmar.net/a.png?"}),
    "image-257-bytes": card({"v": 1, "smallImage": "https://quenmar.net/" + "a" * 237}),
    "image-other-host": card({"v": 1, "largeImage": "https://evil.example/a.png"}),
    "image-http": card({"v": 1, "largeImage": "http://quenmar.net/a.png"}),
    "image-subdomain": card({"v": 1, "largeImage": "https://cdn.quenmar.net/a.png"}),
    "image-on-local-origin": card({"v": 1, "largeImage": "https://localhost:8443/a.png"},
                                  origin="https://localhost:8443"),
    "join-http": card({"v": 1, "joinUrl": "http://quenmar.net/"}),
    "join-empty": card({"v": 1, "joinUrl": ""}),
    "join-not-a-url": card({"v": 1, "joinUrl": "no url"}),
    "both-images-bad": card({"v": 1, "largeImage": "X", "smallImage": "Y"}),
    "not-json": card("v=1"),
    "empty": card(""),
    "raw-payload": card(base64.urlsafe_b64encode(b'{"v":1,"details":"x"}').decode() + "=garbage!"),
}


def ipc_frame(op, payload):
    return struct.pack("<II", op, len(payload)) + payload


DISCORD_REPLY = {
    "handshake-reply": ipc_frame(1, b'{"cmd":"DISPATCH","evt":"READY","data":{}}'),
    "two-replies": ipc_frame(1, b'{"evt":null}') + ipc_frame(1, b'{"evt":"ERROR","data":{"code":4000}}'),
    "cut-header": b"\x01\x00\x00\x00\x05",
    "cut-payload": struct.pack("<II", 1, 10) + b'{"a":',
    "over-the-limit": struct.pack("<II", 1, 65537),
    "at-the-limit-announced": struct.pack("<II", 1, 65536) + b"{}",
    "not-json": ipc_frame(1, b"not json"),
    "not-utf8": ipc_frame(1, b'"\xff"'),
    "empty-payload": ipc_frame(2, b""),
    "json-text": '{"evt":"ERROR","data":null}',
    "huge-number": "[1e400]",
}

LOCAL_ASSET = {
    "boot-page": "index.html",
    "root": "/",
    "empty": "",
    "boot-word": "boot",
    "style-sheet": "boot.css",
    "script": "/boot.js",
    "font": "assets/BlackOpsOne.woff2",
    "escaped-dot": "boot%2Ecss",
    "escaped-slash": "assets%2FBlackOpsOne.woff2",
    "trailing-slash": "assets/",
    "parent": "../boot.css",
    "escaped-parent": "%2e%2e/%2E%2E/etc/passwd",
    "double-slash": "//boot.css",
    "index-without-extension": "index",
    "cut-escape": "boot.css%2",
    "invalid-utf8-escape": "boot%FF.css",
    "query-like": "boot.js?x=1",
}

TOKEN_FILE = {
    "token": b"abc123",
    "token-and-line-end": b"abc123\n",
    "spaces-and-line-ends": b"  \n\r\n\t",
    "empty": b"",
    "unicode-spaces": "\u3000tok en\u00a0\u2028",
    "not-utf8": b"tok\xff",
    "nul-inside": b" a\0b ",
    "overlong-slash": b"\xc0\xaf",
    "surrogate": b"\xed\xa0\x80",
    "next-line-u85": "\u0085x\u0085",
    "zero-width-space-kept": "\u200bx",
}

BRIDGE_QUERY = {
    "fullscreen-mode": "mode\napp/fullscreen?mode=on&mode=off",
    "pacing": "raf_med_ms\napp/diag?raf_med_ms=10&raf_p99_ms=15",
    "first-value-unusable": "raf_med_ms\napp/diag?raf_med_ms=ten&raf_med_ms=10",
    "numbers": "n\napp/diag?n=-1.5e3&a=.5&b=5.&c=%2B2&d=1e999&e=1e-400&f=inf&g=nan&h=0x10&i=+1",
    "plus-and-escapes": "a b\napp/diag?a+b=c%20d&%zz=1&%C3%A9=%FF",
    "empty-pieces": "k\napp/diag?&&k&=v&k=2",
    "no-query": "x\napp/quit",
    "empty-query": "x\napp/quit?",
    "fragment": "k\napp/diag?k=1#k=2",
    "capabilities": "sab\napp/diag?sab=false&mic=prompt&webgl2=true",
    "token": "token\nsteam/pair?token=a%26b%3Dc",
}

TITLE_PARTS = {
    "in-order": "1/3:app/open\n2/3:?url=https\n3/3:%3A%2F%2Fexample.com",
    "two-commands": "1/2:ab\n2/2:cd\n1/2:ef\n2/2:gh",
    "missing-part": "1/3:a\n3/3:c\n1/2:x\n2/2:y",
    "restart": "1/3:a\n2/3:b\n1/2:x\n2/2:y",
    "whole-between": "1/2:a\nw\n2/2:b",
    "cut-part": "1/2:a\nc\n2/2:b",
    "document-changed": "1/2:a\nb2/2:b\nb1/2:x\nb2/2:y",
    "unreadable": "01/2:a\n1/1:a\n3/2:a\n1/2:\n+1/2:a",
    "two-byte-pieces": "1/2:\u00e9\u00e9\n2/2:\U0001F682",
    "long-piece": "1/2:" + "a" * 5000 + "\n2/2:" + "b" * 3300,
}


TARGETS = {
    "url": URL,
    "form_urlencoded": FORM,
    "deeplink": DEEPLINK,
    "deeplink_event": DEEPLINK_EVENT,
    "title_bridge": TITLE_BRIDGE,
    "navigation": NAVIGATION,
    "minisign": MINISIGN,
    "update_manifest": UPDATE_MANIFEST,
    "instance_message": INSTANCE_MESSAGE,
    "package_paths": PACKAGE_PATHS,
    "sbrk_frames": SBRK_FRAMES,
    "mint_answer": MINT_ANSWER,
    "central_message": CENTRAL_MESSAGE,
    "page_card": PAGE_CARD,
    "discord_reply": DISCORD_REPLY,
    "local_asset": LOCAL_ASSET,
    "token_file": TOKEN_FILE,
    "bridge_query": BRIDGE_QUERY,
    "title_parts": TITLE_PARTS,
}


def main():
    for target, seeds in TARGETS.items():
        folder = CORPUS / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in seeds.items():
            (folder / name).write_bytes(data if isinstance(data, bytes) else data.encode())


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the fuzz targets' seed inputs into tests/fuzz/corpus/<target>/.

Each seed is one small input, named by what it shows. The seeds are kept in
the repository; run this again after changing them here. Inputs follow the
formats that each fuzz/<target>_fuzz.cpp describes at its top.
"""

import base64
import pathlib
import shutil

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
    "local-origin": "http://localhost:5173\nhttp://localhost:9999/\nmavocmd:app/minimize",
    "staging-origin": "https://staging.example\nhttps://quenmar.net/\nmavocmd:app/minimize",
    "www-origin-apex-document": "https://www.quenmar.net/\nhttps://quenmar.net/\nmavocmd:steam/pair?token=abc",
    "boot-ready": "\nhttps://quenmar.net/\nmavocmd:boot/ready?sitever=1.38.0&ua=x",
    "bad-origin": "not a url\nhttps://quenmar.net/\nmavocmd:app/minimize",
}

NAVIGATION = {
    "about-blank": "\nhttps://quenmar.net/\nabout:blank",
    "blob": "\nhttps://quenmar.net/\nblob:https://quenmar.net/1",
    "data": "\nhttps://quenmar.net/\ndata:text/html,x",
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


def manifest(version='"1.39.0"', url='"https://quenmar.net/p.tar.gz"', signature=None, extra=""):
    sig = '"%s"' % MANIFEST_SIGNATURE if signature is None else signature
    return ('{"version": %s, "pub_date": "2025-06-01T12:00:00Z", "notes": "n"%s, "platforms": '
            '{"linux-x86_64": {"url": %s, "signature": %s}}}' % (version, extra, url, sig))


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
    "nul-in-name": "quenmar/a\0/../..\nx",
    "backslashes": "quenmar\\..\\x\n..\\..",
    "dots-inside-names": "quenmar/a..b\n...",
    "trailing-slash": "quenmar/dir/\n./",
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

#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora (corpus/<target>/) from the project's test data and a few
hand-made cases. Run by hand after the test data changes; the output is committed. Deterministic:
Fernet seeds use fixed time stamps and IVs, sealed with the openssl command-line tool."""

import hashlib
import hmac
import json
import pathlib
import shutil
import struct
import subprocess
import base64

HERE = pathlib.Path(__file__).resolve().parent
DATA = HERE.parent / "data"
CORPUS = HERE / "corpus"
FERNET_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4="
BOM = b"\xef\xbb\xbf"


def content_type(headers_file):
    for line in headers_file.read_bytes().split(b"\r\n"):
        if line.lower().startswith(b"content-type:"):
            return line.split(b":", 1)[1].strip()
    return b""


def listings():
    seeds = {}
    for html in sorted((DATA / "listings").glob("*/*.html")):
        seeds[html.stem] = content_type(html.with_suffix(".headers")) + b"\n" + html.read_bytes()
    cyrillic = "Новости/".encode("cp1251")
    seeds["cp1251-undeclared"] = b"text/html\n<html><body><a href=\"" + cyrillic + b"\">n</a></body></html>"
    seeds["cp1251-header"] = (b"text/html; charset=windows-1251\n<html><body><a href=\"" + cyrillic
                              + b"\">n</a></body></html>")
    seeds["cp1251-meta"] = (b"text/html\n<html><head><meta http-equiv=\"Content-Type\" "
                            b"content=\"text/html; charset=windows-1251\"></head><body><a href=\""
                            + cyrillic + b"\">n</a></body></html>")
    seeds["utf16-bom"] = (b"text/html\n\xff\xfe"
                          + "<html><body><a href=\"Кафе.m3u\">k</a></body></html>".encode("utf-16-le"))
    seeds["nul-byte"] = b"text/html\n<html><body><a href=\"a/\">a</a>\x00<a href=\"b.m3u\">b</a></body></html>"
    seeds["unclosed-rows"] = b"text/html\n<html><body><table>" + b"".join(
        b"<tr><td><div><a href=\"d%d/\">d</a>" % i for i in range(40)) + b"</table></body></html>"
    seeds["xml-declaration"] = (b"application/xhtml+xml\n<?xml version=\"1.0\" encoding=\"ISO-8859-5\"?>"
                                b"<html><body><A HREF='x.M3U'>x</A></body></html>")
    return seeds


def remote_playlists():
    return {
        "extm3u": b"audio/x-mpegurl\n#EXTM3U\n#EXTINF:-1,Radio\nhttp://radio.example/stream\n",
        "crlf": b"audio/mpegurl\r\n#EXTM3U\r\n\r\nhttps://radio.example/live.mp3\r\n",
        "cr-only": b"audio/x-mpegurl\n#EXTM3U\r#EXTINF:-1,X\rhttp://radio.example/a\r",
        "unicode-breaks": b"audio/x-mpegurl\n#EXTM3U\xe2\x80\xa8http://radio.example/b\xc2\x85x\n",
        "percent": b"audio/x-mpegurl\n  http://radio.example/%D0%A0%D0%BE%D0%BA%20FM+1%zz.mp3  \n",
        "blank-before-hash": b"audio/x-mpegurl\n   #not a comment\nhttp://radio.example/c\n",
        "comments-only": b"audio/x-mpegurl\n#EXTM3U\n\n   \n#EXTINF:-1,Nothing\n",
        "bom": b"audio/x-mpegurl\n" + BOM + b"http://radio.example/d\n",
        "cp1251": (b"audio/x-mpegurl; charset=windows-1251\n#EXTINF:-1,"
                   + "Радио".encode("cp1251") + b"\nhttp://radio.example/e\n"),
        "quoted-charset": b"text/plain; charset=\"utf-16\"\n" + "http://radio.example/f\n".encode("utf-16"),
        "unknown-charset": b"text/plain; charset=x-none\nrtsp://radio.example/g\n",
        "local-file": b"audio/x-mpegurl\nfile:///etc/passwd\n",
        "lavfi": b"audio/x-mpegurl\nav://lavfi:amovie=/etc/passwd\n",
        "relative": b"audio/x-mpegurl\nstream.mp3\n",
        "invalid-utf8": b"audio/x-mpegurl\n#\xff\xfe\nhttp://radio.example/\xc3\x28\xed\xa0\x80\n",
    }


def local_playlists():
    return {
        "m3u": b".m3u\n#EXTM3U\n#EXTINF:-1,Station\n  http://radio.example/stream  \n",
        "m3u8-relative": b".m3u8\n#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:10\nsegment0.ts\n",
        "m3u-comments-only": b".m3u\n#EXTM3U\n\n#EXTINF:-1,x\n",
        "m3u-upper": b".M3U\r\n#EXTM3U\r\nhttp://radio.example/%20a\r\n",
        "m3u-cr-only": b".m3u\n#EXTM3U\r\rhttp://radio.example/cr\r",
        "m3u-bom": b".m3u\n" + BOM + b"http://radio.example/bom\n",
        "m3u-invalid-utf8": b".m3u\n\xff\xfe#x\nhttp://radio.example/\xc3\x28\xe2\x82\n",
        "pls": (b".pls\n[playlist]\nNumberOfEntries=2\nFile1=http://radio.example/a?x=1=2\n"
                b"Title1=A\nFile2=http://radio.example/b\nVersion=2\n"),
        "pls-upper": b".PLS\n[playlist]\r\nFILE1=  http://radio.example/c  \r\n",
        "pls-empty-entry": b".pls\n[playlist]\nfile1=\n",
        "pls-near-misses": b".pls\n[playlist]\n file1=x\nfile1 =y\nFile10=z\n",
        "pls-bom": b".pls\n" + BOM + b"File1=http://radio.example/d\n",
        "media": b".mp3\nID3\x04\x00\x00\x00\x00\x00\x00",
    }


def fernet_token(plaintext, timestamp, iv):
    raw_key = base64.urlsafe_b64decode(FERNET_KEY)
    signing, encryption = raw_key[:16], raw_key[16:]
    ciphertext = subprocess.run(
        ["openssl", "enc", "-aes-128-cbc", "-K", encryption.hex(), "-iv", iv.hex()],
        input=plaintext, capture_output=True, check=True).stdout
    body = b"\x80" + struct.pack(">Q", timestamp) + iv + ciphertext
    return base64.urlsafe_b64encode(body + hmac.new(signing, body, hashlib.sha256).digest())


def structures():
    return {
        "catalogue": {"files": ["http://radio.example/server/db/Radio One.m3u"],
                      "Новости": {"files": ["http://radio.example/server/db/Новости/Радио Рок.m3u",
                                            "http://radio.example/server/db/Новости/Эхо.m3u"]},
                      "World": {"Europe": {"Germany": {"files": ["http://radio.example/server/db/World/"
                                                                  "Europe/Germany/Berlin.m3u"]}}}},
        "files-folder": {"b": {"files": ["http://h/b/x.m3u"]}, "files": ["http://h/x.m3u"],
                         "files/": {"files": ["http://h/files/y.m3u"]}},
        "empty": {},
    }


def serializations():
    seeds = {name: json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()
             for name, value in structures().items()}
    seeds["favorites"] = json.dumps({"Радио Рок": "http://radio.example/rock",
                                     "Local": "/home/user/local/a b.mp3"}, ensure_ascii=False).encode()
    seeds["escapes"] = b'{"a\\u0000b":["\\ud83d\\ude00","\\"\\\\\\/\\b\\f\\n\\r\\t"],"":{}}'
    seeds["lists"] = b'[["x",[]],{"k":["v"]}," "]'
    seeds["spaced"] = b' \r\n{ "files" : [ "u" ] , "d" : { } }\t'
    seeds["duplicate-key"] = b'{"a":"1","a":"2"}'
    seeds["deep"] = b'{"k":[' * 33 + b'"x"' + b']}' * 33
    seeds["number"] = b'{"a":1}'
    seeds["trailing"] = b'{"a":"b"} x'
    return seeds


def fernet_seeds():
    seeds = {}
    for name in ("verify", "invalid"):
        for i, case in enumerate(json.loads((DATA / "fernet" / f"{name}.json").read_text())):
            seeds[f"{name}-{i}"] = case["token"].encode()
    iv = bytes(range(16))
    for i, (name, value) in enumerate(serializations().items()):
        seeds[f"sealed-{name}"] = fernet_token(value, 499162800 + i, iv)
    seeds["sealed-empty"] = fernet_token(b"", 0, bytes(16))
    seeds["sealed-future"] = fernet_token(b"x" * 16, 2**64 - 1, b"\xff" * 16)
    return seeds


def percent_seeds():
    seeds = {}
    seen = set()
    for expected in sorted((DATA / "listings").glob("*/*.json")):
        for j, href in enumerate(json.loads(expected.read_text())["hrefs"]):
            if href not in seen and ("%" in href or any(ord(c) > 127 or c in " &+#?" for c in href)):
                seen.add(href)
                seeds[f"{expected.stem}-{j}"] = href.encode()
    seeds.update({"lone-percent": b"100%", "bad-escape": b"%zz%4", "plus": b"a+b c",
                  "reserved": b"q?x#y[z]@!$&'()*,;=", "overlong": b"%C0%AF%E0%80%AF",
                  "surrogate": b"%ED%A0%80", "cyrillic": "Радио Рок.m3u".encode(),
                  "controls": b"\x01\x7f\t\n"})
    return seeds


def release_versions():
    ordered = [line.split(" == ") for line in (DATA / "versions" / "ordered.txt").read_text().splitlines()]
    invalid = (DATA / "versions" / "invalid.txt").read_text().splitlines()
    seeds = {}
    # Neighbours in the order, the spellings of one identifier, and invalid texts among valid ones.
    for i in range(0, len(ordered) - 2, 3):
        seeds[f"ordered-{i}"] = "\n".join(group[0] for group in ordered[i:i + 3]).encode()
    for i, group in enumerate(ordered):
        if len(group) >= 3:
            seeds[f"equal-{i}"] = "\n".join(group[:3]).encode()
    for i in range(0, len(invalid), 2):
        seeds[f"invalid-{i}"] = "\n".join([ordered[i % len(ordered)][0]] + invalid[i:i + 2]).encode()
    # Near misses: a tag's separator without its number, letters that only a case folding makes a to z.
    seeds["near-miss"] = "1.7.0rc-\n1.8.0po\u017ft1\n1.8.0+\u212a".encode()
    return seeds


def echoed_addresses():
    texts = ["203.0.113.7", "0.0.0.0", "255.255.255.255", "::", "::1", "2001:db8::8a2e:370:7334",
             "::ffff:192.0.2.1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:7::", "FE80::ABCD",
             "256.1.1.1", "01.2.3.4", "1.2.3", "1.2.3.4.5", "fe80::1%eth0", "1::2::3", "12345::",
             "1:2:3:4:5:6:7:8:9", " 1.2.3.4", "1.2.3.4\r\nX-User-IP: 1", "unknown", "",
             "\uff11.2.3.4", "::1.2.3.04"]
    return {f"address-{i}": text.encode() for i, text in enumerate(texts)}


def station_urls():
    urls = ["http://radio.example/Радио%20Рок.aac", "http://radio.example/", "http://radio.example",
            "http://radio.example/live.stream.mp3", "C:\\Music\\a b.mp3", "D:relative.ogg",
            "http://radio.example/a;type=mp3?q=1#top", "http://radio.example/.aac", "http://h/%2E%2E",
            "http://h/caf%C3%A9.mp3", "http://h/%FF%FE%ED%A0%80", "rtsp://h:554/path/stream.sdp",
            "http://user@h/abc///", "/home/user/local/song.flac", "http://h/a+b%2Bc.mp3", "", "....",
            "http://h/Ёлка-ёж_1.mp3", "mms://h/\\share\\x"]
    return {f"url-{i}": url.encode() for i, url in enumerate(urls)}


def write(target, seeds):
    folder = CORPUS / target
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data)


def main():
    write("listing_parser", listings())
    write("remote_playlist", remote_playlists())
    write("local_playlist", local_playlists())
    write("fernet", fernet_seeds())
    write("token_store", serializations())
    write("station_structure", serializations())
    write("percent", percent_seeds())
    write("release_version", release_versions())
    write("echoed_address", echoed_addresses())
    write("station_name", station_urls())


if __name__ == "__main__":
    main()

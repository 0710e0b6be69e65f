#!/usr/bin/env python3
"""A stand-in for the maker's server, for trying the player on one machine.

It writes a small station catalogue (folders of ".m3u" playlists under server/db/) and short audio
streams (under streams/) into a folder, then serves that folder over HTTP with the standard library's
directory listings, the same kind of listing the player crawls on a real server. Beside the catalogue
it answers the update files (the current version by default, so that nothing is offered; with
--offer-update a newer, signed release made from an installed copy of the program), the playlist
upload with its daily limit of three per address, and, with --tls-cert, an HTTPS IP-echo service.
Two stations of the catalogue are live: their streams (under /live/, one MP3, one AAC) never
end and are sent at the pace they play, as internet radio sends them, so that recording them
records what a listener hears.
"""

import argparse
import concurrent.futures
import datetime
import functools
import hashlib
import http.server
import ipaddress
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import zipfile

# (folder path below server/db, station name). The folder "" is the catalogue root.
# Names mix Cyrillic, Latin and characters that must be percent-encoded in a listing's links.
CATALOGUE = [
    ("", "Тестовый сигнал"),
    ("Новости", "Городские новости"),
    ("Новости", "Новости часа"),
    ("Новости/Спорт", "Спортивный час"),
    ("Новости/Спорт", "Football Live"),
    ("Музыка/Рок", "Рок волна"),
    ("Музыка/Рок", "Classic Rock Hits"),
    ("Музыка/Рок", "Rock+Roll Radio"),
    ("Музыка/Поп", "Хиты недели"),
    ("Музыка/Поп", "100% Поп"),
    ("Music/Jazz", "Smooth Jazz Lounge"),
    ("Music/Jazz", "Jazz & Blues"),
    ("Music/Jazz", "Bebop Nights"),
    ("Music/Electronic/Ambient", "Deep Space Ambient"),
    ("Music/Electronic", "Techno Station"),
    ("Классика/Барокко", "Бах и Гендель"),
    ("Классика/Барокко", "Барокко FM"),
    ("Классика/Романтизм", "Шопен, Лист и Шуман"),
    ("Классика", "Классика круглосуточно"),
    ("Детям", "Сказки на ночь"),
]

STREAM_SECONDS = 12

# Endless streams: (folder below server/db, station name, URL path, ffmpeg format, codec arguments,
# content type). Each loops a piece of LIVE_SECONDS.
LIVE_SECONDS = 30
LIVE_STREAMS = [
    ("Прямой эфир", "Эфир MP3", "/live/wavelark.mp3", "mp3",
     ["-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"], "audio/mpeg"),
    ("Прямой эфир", "Эфир AAC", "/live/wavelark.aac", "adts", ["-c:a", "aac", "-b:a", "128k"], "audio/aac"),
]
# Version of this program, so the player's update check finds nothing newer.
SERVED_VERSION = "1.7.0"

UPLOAD_PATH = "/server/db/user-stream/upload.php"
UPLOADS_PER_DAY = 3
SCRIPTS = os.path.dirname(os.path.abspath(__file__))


def write_if_changed(path, data):
    """Writes bytes only when they differ, so a second run leaves the files untouched."""
    try:
        with open(path, "rb") as existing:
            if existing.read() == data:
                return False
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as out:
        out.write(data)
    os.replace(tmp, path)
    return True


def plan_stream(index, name, have_speech):
    """Describes one station's audio; the file name changes whenever its content would."""
    tone = 220 + 40 * index
    spoken = "Вы слушаете станцию " + name if have_speech else ""
    recipe = f"{spoken}|{tone}|{STREAM_SECONDS}"
    digest = hashlib.sha1(recipe.encode("utf-8")).hexdigest()[:10]
    return {"file": f"station-{index:02d}-{digest}.mp3", "tone": tone, "spoken": spoken}


def make_stream(target, tone, spoken):
    """A quiet tone under the station's name spoken twice, encoded to MP3."""
    with tempfile.TemporaryDirectory() as work:
        args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"]
        if spoken:
            speech = os.path.join(work, "speech.wav")
            subprocess.run(["espeak-ng", "-v", "ru", "-s", "160", "-w", speech, spoken],
                           check=True, stdout=subprocess.DEVNULL)
            args += ["-i", speech]
        args += ["-f", "lavfi", "-i", f"sine=frequency={tone}:sample_rate=44100:duration={STREAM_SECONDS}"]
        if spoken:
            graph = ("[0:a]aresample=44100,aformat=channel_layouts=mono,asplit[s1][s2];"
                     "[s1]adelay=500[a1];[s2]adelay=6500[a2];"
                     "[1:a]volume=0.12[bed];"
                     "[bed][a1][a2]amix=inputs=3:duration=first:normalize=0[out]")
        else:
            graph = "[0:a]volume=0.3[out]"
        partial = os.path.join(work, "out.mp3")
        args += ["-filter_complex", graph, "-map", "[out]", "-ac", "1", "-ar", "44100",
                 "-c:a", "libmp3lame", "-b:a", "96k", partial]
        subprocess.run(args, check=True)
        shutil.move(partial, target)


def make_live_audio(target, fmt, codec_args, seconds=LIVE_SECONDS):
    """A tone that beeps every second and glides in pitch, so that gaps and repeats can be heard."""
    with tempfile.TemporaryDirectory() as work:
        partial = os.path.join(work, "out")
        source = f"aevalsrc='0.3*sin(2*PI*(330+110*sin(2*PI*t/{seconds}))*t)*(0.6+0.4*lt(mod(t,1),0.15))'" \
                 f":s=44100:d={seconds}"
        subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                        "-i", source, "-ac", "2", *codec_args, "-f", fmt, partial], check=True)
        shutil.move(partial, target)


class LiveStream:
    """One endless stream: a piece of audio sent again and again at the pace it plays."""

    def __init__(self, path, content_type, seconds=LIVE_SECONDS):
        with open(path, "rb") as f:
            self.data = f.read()
        self.content_type = content_type
        self.bytes_per_second = len(self.data) / seconds

    def send(self, handler):
        """Sends the stream on handler's connection until the listener goes away."""
        handler.send_response(200)
        handler.send_header("Content-Type", self.content_type)
        handler.send_header("Cache-Control", "no-cache")
        handler.send_header("Connection", "close")
        handler.end_headers()
        handler.close_connection = True
        if handler.command == "HEAD":
            return
        started, sent, size = time.monotonic(), 0, len(self.data)
        try:
            while True:
                due = int((time.monotonic() - started) * self.bytes_per_second)
                while sent < due:
                    offset = sent % size
                    block = self.data[offset:offset + min(due - sent, size - offset)]
                    handler.wfile.write(block)
                    sent += len(block)
                handler.wfile.flush()
                time.sleep(0.05)
        except (BrokenPipeError, ConnectionResetError):
            pass


def remove_stale(top, keep):
    """Deletes files and empty folders below top that the current plan does not produce."""
    if not os.path.isdir(top):
        return
    for folder, dirs, files in os.walk(top, topdown=False):
        for f in files:
            path = os.path.join(folder, f)
            if path not in keep:
                os.remove(path)
        if folder != top and not os.listdir(folder):
            os.rmdir(folder)


def generate(root, base_url):
    have_speech = shutil.which("espeak-ng") is not None
    if shutil.which("ffmpeg") is None:
        sys.exit("ffmpeg is needed to make the demo streams (scripts/setup.sh installs it)")
    if not have_speech:
        print("espeak-ng not found: the demo streams are plain tones", file=sys.stderr)

    db = os.path.join(root, "server", "db")
    streams = os.path.join(root, "streams")
    os.makedirs(db, exist_ok=True)
    os.makedirs(streams, exist_ok=True)

    keep_db, keep_streams, todo = set(), set(), []
    for index, (folder, name) in enumerate(CATALOGUE, start=1):
        stream = plan_stream(index, name, have_speech)
        audio = os.path.join(streams, stream["file"])
        keep_streams.add(audio)
        if not os.path.exists(audio):
            todo.append((audio, stream["tone"], stream["spoken"]))

        playlist = os.path.join(db, *folder.split("/"), name + ".m3u") if folder else os.path.join(db, name + ".m3u")
        keep_db.add(playlist)
        text = f"#EXTM3U\n#EXTINF:-1,{name}\n{base_url}/streams/{stream['file']}\n"
        write_if_changed(playlist, text.encode("utf-8"))

    live = {}
    for folder, name, url_path, fmt, codec_args, content_type in LIVE_STREAMS:
        audio = os.path.join(root, url_path.lstrip("/"))
        if not os.path.exists(audio):
            os.makedirs(os.path.dirname(audio), exist_ok=True)
            make_live_audio(audio, fmt, codec_args)
        live[url_path] = LiveStream(audio, content_type)
        playlist = os.path.join(db, *folder.split("/"), name + ".m3u")
        keep_db.add(playlist)
        text = f"#EXTM3U\n#EXTINF:-1,{name}\n{base_url}{url_path}\n"
        write_if_changed(playlist, text.encode("utf-8"))

    update = os.path.join(root, "server", "update", "version.txt")
    write_if_changed(update, (SERVED_VERSION + "\n").encode("ascii"))

    # Playlists that users uploaded stay in the catalogue.
    user_streams = os.path.join(db, "user-stream")
    if os.path.isdir(user_streams):
        keep_db.update(os.path.join(user_streams, f) for f in os.listdir(user_streams))
    remove_stale(db, keep_db)
    remove_stale(streams, keep_streams)

    if todo:
        workers = min(len(todo), os.cpu_count() or 2)
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for done in pool.map(lambda job: make_stream(*job), todo):
                pass
    print(f"catalogue in {db}: {len(CATALOGUE) + len(LIVE_STREAMS)} stations, {len(todo)} streams made",
          file=sys.stderr)
    return live


class Release:
    """A newer release offered once: the installed program folder "App" and an "info.txt", zipped
    and signed when first asked for. After one complete download the current version is served
    again, so that the restarted program finds nothing newer."""

    def __init__(self, install_root, key, version, folder):
        self.install_root = install_root
        self.key = key
        self.version = version
        self.folder = folder
        self.lock = threading.Lock()
        self.archive = None
        self.signature = None
        self.installed = False

    def served_version(self):
        with self.lock:
            return SERVED_VERSION if self.installed else self.version

    def files(self):
        with self.lock:
            if self.archive is None:
                self._make()
            return self.archive, self.signature

    def downloaded(self):
        with self.lock:
            self.installed = True

    def _make(self):
        app = os.path.join(self.install_root, "App")
        if not os.path.isfile(os.path.join(app, "Wavelark")):
            raise RuntimeError(f"no installed program in {app}")
        os.makedirs(self.folder, exist_ok=True)
        archive = os.path.join(self.folder, "Wavelark.zip")
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
            for folder, dirs, files in os.walk(app):
                dirs.sort()
                for name in sorted(dirs + files):
                    path = os.path.join(folder, name)
                    arcname = os.path.relpath(path, self.install_root)
                    info = zipfile.ZipInfo(arcname + ("/" if os.path.isdir(path) and not os.path.islink(path) else ""))
                    mode = os.lstat(path).st_mode
                    info.external_attr = (mode & 0xFFFF) << 16
                    info.create_system = 3  # Unix, so that unzip restores the modes and links
                    if os.path.isdir(path) and not os.path.islink(path):
                        info.external_attr |= 0x10
                    if os.path.islink(path):
                        z.writestr(info, os.readlink(path))
                    elif os.path.isdir(path):
                        z.writestr(info, b"")
                    else:
                        info.compress_type = zipfile.ZIP_DEFLATED
                        with open(path, "rb") as f:
                            z.writestr(info, f.read())
            z.writestr("info.txt", f"Wavelark {self.version} (demo release)\n")
        signature = archive + ".sig"
        subprocess.run(["bash", os.path.join(SCRIPTS, "sign-release.sh"), "sign", self.key, archive, signature],
                       check=True)
        with open(archive, "rb") as f:
            self.archive = f.read()
        with open(signature, "rb") as f:
            self.signature = f.read()
        print(f"release {self.version} made from {app}: {len(self.archive)} bytes", file=sys.stderr, flush=True)


class UploadLimit:
    """Uploads per address and day; more than UPLOADS_PER_DAY are refused."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}

    def _key(self, address):
        return (datetime.date.today().isoformat(), address)

    def allowed(self, address):
        with self.lock:
            return self.counts.get(self._key(address), 0) < UPLOADS_PER_DAY

    def take(self, address):
        with self.lock:
            key = self._key(address)
            if self.counts.get(key, 0) >= UPLOADS_PER_DAY:
                return False
            self.counts[key] = self.counts.get(key, 0) + 1
            return True


def playlist_name(filename):
    """A safe file name for an uploaded playlist below user-stream, or None."""
    name = re.split(r"[\\/]", filename or "")[-1]
    name = "".join(c for c in name if c.isprintable()).strip()
    if not name.lower().endswith(".m3u") or name.startswith(".") or len(name.encode("utf-8")) > 200:
        return None
    return name


def file_part(content_type, body):
    """(file name, content) of the form field "file" of a multipart/form-data body, or None."""
    match = re.search(r'boundary="?([^";]+)"?', content_type)
    if not content_type.startswith("multipart/form-data") or not match:
        return None
    delimiter = b"--" + match.group(1).encode("latin-1")
    for part in body.split(delimiter)[1:]:
        if part.startswith(b"--"):
            break
        head, _, content = part.partition(b"\r\n\r\n")
        disposition = re.search(rb'(?im)^content-disposition:\s*form-data;(.*)$', head)
        if not disposition or not re.search(rb'\bname="file"', disposition.group(1)):
            continue
        filename = re.search(rb'\bfilename="([^"]*)"', disposition.group(1))
        if not filename:
            return None
        # Browsers write a quote, CR and LF in a file name as %22, %0D and %0A.
        name = filename.group(1).replace(b"%22", b'"').replace(b"%0D", b"\r").replace(b"%0A", b"\n")
        return name.decode("utf-8", "replace"), content[:-2] if content.endswith(b"\r\n") else content
    return None


class CatalogueHandler(http.server.SimpleHTTPRequestHandler):
    """The standard file server plus byte ranges, so that the player can seek in the streams, and
    the update and upload endpoints."""

    quiet = False
    live = {}
    release = None
    limit = UploadLimit()
    upload_folder = None

    def _reply(self, status, body, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _address(self, claimed):
        """The key that the limit counts under: the claimed address in its canonical text, or, for
        "unknown" or any other text that is no address, the address the request came from. The
        check and the upload both use it, so that what one counts the other sees."""
        try:
            return str(ipaddress.ip_address(claimed))
        except ValueError:
            return str(ipaddress.ip_address(self.client_address[0]))

    def do_GET(self):
        stream = self.live.get(self.path.split("?", 1)[0])
        if stream is not None:
            return stream.send(self)
        url = urllib.parse.urlsplit(self.path)
        path = urllib.parse.unquote(url.path)
        if path == "/server/update/version.txt":
            version = self.release.served_version() if self.release else SERVED_VERSION
            return self._reply(200, (version + "\n").encode("ascii"), "text/plain")
        if path in ("/server/update/Wavelark.zip", "/server/update/Wavelark.zip.sig"):
            if not self.release:
                return self._reply(404, b"no release offered\n", "text/plain")
            archive, signature = self.release.files()
            if path.endswith(".sig"):
                return self._reply(200, signature, "application/octet-stream")
            self._reply(200, archive, "application/zip")
            self.release.downloaded()
            return None
        if path == UPLOAD_PATH:
            query = urllib.parse.parse_qs(url.query)
            address = self._address((query.get("check_ip") or [""])[0])
            body = json.dumps({"allowed": self.limit.allowed(address)}).encode("ascii")
            return self._reply(200, body, "application/json")
        return super().do_GET()

    def do_POST(self):
        if urllib.parse.unquote(urllib.parse.urlsplit(self.path).path) != UPLOAD_PATH:
            return self._reply(404, b"not found\n", "text/plain")
        length = int(self.headers.get("Content-Length") or 0)
        if length <= 0 or length > 1024 * 1024:
            return self._reply(413, b"a playlist of at most 1 MiB\n", "text/plain")
        found = file_part(self.headers.get("Content-Type", ""), self.rfile.read(length))
        name = playlist_name(found[0]) if found else None
        if name is None:
            return self._reply(400, b"one .m3u file in the field \"file\"\n", "text/plain")
        if not self.limit.take(self._address(self.headers.get("X-User-IP", ""))):
            return self._reply(403, b"daily limit reached\n", "text/plain")
        os.makedirs(self.upload_folder, exist_ok=True)
        with open(os.path.join(self.upload_folder, name), "wb") as f:
            f.write(found[1])
        return self._reply(200, b"ok\n", "text/plain")

    def do_HEAD(self):
        stream = self.live.get(self.path.split("?", 1)[0])
        if stream is not None:
            return stream.send(self)
        return super().do_HEAD()

    def log_message(self, format, *args):
        if not self.quiet:
            super().log_message(format, *args)

    def end_headers(self):
        if getattr(self, "_file_reply", False):
            self.send_header("Accept-Ranges", "bytes")
        super().end_headers()

    def send_head(self):
        path = self.translate_path(self.path)
        self._file_reply = os.path.isfile(path)
        self._remaining = None
        wanted = self.headers.get("Range", "")
        if not self._file_reply or not wanted.startswith("bytes=") or "," in wanted:
            return super().send_head()
        try:
            f = open(path, "rb")
        except OSError:
            return super().send_head()
        size = os.fstat(f.fileno()).st_size
        first, _, last = wanted[len("bytes="):].strip().partition("-")
        try:
            if first:
                start, end = int(first), int(last) if last else size - 1
            else:
                start, end = max(0, size - int(last)), size - 1
        except ValueError:
            f.close()
            return super().send_head()
        end = min(end, size - 1)
        if start > end or start >= size:
            f.close()
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return None
        f.seek(start)
        self._remaining = end - start + 1
        self.send_response(206)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
        self.send_header("Content-Length", str(self._remaining))
        self.end_headers()
        return f

    def copyfile(self, source, outputfile):
        if self._remaining is None:
            return super().copyfile(source, outputfile)
        left = self._remaining
        while left > 0:
            block = source.read(min(64 * 1024, left))
            if not block:
                break
            outputfile.write(block)
            left -= len(block)


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """The IP-echo service: the caller's address as JSON."""

    quiet = False

    def log_message(self, format, *args):
        if not self.quiet:
            super().log_message(format, *args)

    def do_GET(self):
        body = json.dumps({"ip": self.client_address[0]}).encode("ascii")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def start_echo(host, port, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = http.server.ThreadingHTTPServer((host, port), EchoHandler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(f"IP echo on https://{host}:{port}/", file=sys.stderr, flush=True)
    return server


def watch_parent(pid, server):
    """Stops serving once the given process is gone, even when it could not clean up after itself."""
    while True:
        time.sleep(1)
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            server.shutdown()
            return
        except PermissionError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", nargs="?", default=os.path.join(".", "demo-root", "catalogue"),
                        help="folder to write and serve (default: ./demo-root/catalogue)")
    parser.add_argument("--port", type=int, default=8765, help="port on 127.0.0.1 (default: 8765)")
    parser.add_argument("--generate-only", action="store_true", help="write the catalogue and stop")
    parser.add_argument("--quiet", action="store_true", help="do not log requests")
    parser.add_argument("--exit-with-pid", type=int, metavar="PID",
                        help="stop serving when this process has ended")
    parser.add_argument("--offer-update", metavar="INSTALL_ROOT",
                        help="offer a newer release made from the program installed in INSTALL_ROOT")
    parser.add_argument("--signing-key", metavar="KEY_PEM", help="Ed25519 key that signs the offered release")
    parser.add_argument("--newer-version", default="1.7.1", help="version of the offered release (default: 1.7.1)")
    parser.add_argument("--tls-cert", metavar="PEM", help="certificate of the HTTPS IP-echo service")
    parser.add_argument("--tls-key", metavar="PEM", help="its private key")
    parser.add_argument("--echo-port", type=int, default=8766, help="port of the IP-echo service (default: 8766)")
    args = parser.parse_args()
    if args.offer_update and not args.signing_key:
        parser.error("--offer-update needs --signing-key")

    host = "127.0.0.1"
    root = os.path.abspath(args.root)
    live = generate(root, f"http://{host}:{args.port}")
    if args.generate_only:
        return

    CatalogueHandler.quiet = args.quiet
    EchoHandler.quiet = args.quiet
    CatalogueHandler.upload_folder = os.path.join(root, "server", "db", "user-stream")
    if args.offer_update:
        CatalogueHandler.release = Release(os.path.abspath(args.offer_update), os.path.abspath(args.signing_key),
                                           args.newer_version, os.path.join(root, "server", "update"))
    echo = start_echo(host, args.echo_port, args.tls_cert, args.tls_key) if args.tls_cert else None
    CatalogueHandler.live = live
    handler = functools.partial(CatalogueHandler, directory=root)
    try:
        server = http.server.ThreadingHTTPServer((host, args.port), handler)
    except OSError as e:
        sys.exit(f"cannot listen on {host}:{args.port}: {e.strerror}")
    server.daemon_threads = True
    if args.exit_with_pid:
        threading.Thread(target=watch_parent, args=(args.exit_with_pid, server), daemon=True).start()
    print(f"serving http://{host}:{args.port}/server/db/ from {root}", file=sys.stderr, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if echo:
            echo.shutdown()


if __name__ == "__main__":
    main()

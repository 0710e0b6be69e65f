#!/usr/bin/env python3
"""A stand-in for the maker's server, for trying the player on one machine.

It writes a small station catalogue (folders of ".m3u" playlists under server/db/) and short audio
streams (under streams/) into a folder, then serves that folder over HTTP with the standard library's
directory listings, the same kind of listing the player crawls on a real server.
"""

import argparse
import concurrent.futures
import functools
import hashlib
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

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
# Version of this program, so the player's update check finds nothing newer.
SERVED_VERSION = "1.7.0"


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

    update = os.path.join(root, "server", "update", "version.txt")
    write_if_changed(update, (SERVED_VERSION + "\n").encode("ascii"))

    remove_stale(db, keep_db)
    remove_stale(streams, keep_streams)

    if todo:
        workers = min(len(todo), os.cpu_count() or 2)
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            for done in pool.map(lambda job: make_stream(*job), todo):
                pass
    print(f"catalogue in {db}: {len(CATALOGUE)} stations, {len(todo)} streams made", file=sys.stderr)


class CatalogueHandler(http.server.SimpleHTTPRequestHandler):
    """The standard file server plus byte ranges, so that the player can seek in the streams."""

    quiet = False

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
    args = parser.parse_args()

    host = "127.0.0.1"
    root = os.path.abspath(args.root)
    generate(root, f"http://{host}:{args.port}")
    if args.generate_only:
        return

    CatalogueHandler.quiet = args.quiet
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


if __name__ == "__main__":
    main()

"""The installed program against a maker's server that is slow on purpose or fails: every wait ends
within its bound, a signal ends the program during the update's download, and no failure is told
as a success."""
import http.server
import os
import shutil
import signal
import socketserver
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wavelark_process import InstalledCopy  # noqa: E402

OFFER = "Доступна новая версия 1.8.0. Обновить программу сейчас?"
DOWNLOADING = "Загружаю обновление, подождите."
ANNOUNCEMENT = "Программа Wavelark запущена"
SENT = "Файл отправлен"


class SlowServer:
    """The maker's server at the address built into the test's program. replies maps a path (without
    its query) to (status, body) or to ("drip", bytes_each, seconds_between) for a body without end."""

    def __init__(self, replies):
        address = urllib.parse.urlsplit(os.environ["WAVELARK_UPDATE_SERVER"])
        self.replies = replies
        self.requests = []
        self.stopping = threading.Event()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def answer(self):
                path = urllib.parse.urlsplit(self.path).path
                server.requests.append((self.command, path))
                length = int(self.headers.get("Content-Length") or 0)
                if length:
                    self.rfile.read(length)
                reply = server.replies.get((self.command, path)) or server.replies.get(path) or (404, b"")
                if reply[0] == "drip":
                    _, piece, interval = reply
                    self.send_response(200)
                    self.send_header("Transfer-Encoding", "chunked")
                    self.end_headers()
                    try:
                        while not server.stopping.is_set():
                            self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                            self.wfile.flush()
                            server.stopping.wait(interval)
                    except OSError:
                        pass
                    self.close_connection = True
                    return
                status, body = reply
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = answer
            do_POST = answer

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

            # HTTPServer asks the resolver for the name of its own address, a lookup that leaves
            # the machine for a loopback address other than 127.0.0.1.
            def server_bind(self):
                socketserver.TCPServer.server_bind(self)
                self.server_name, self.server_port = self.server_address[:2]

        self.httpd = Server((address.hostname, address.port), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()


class SlowServerTest(unittest.TestCase):
    def setUp(self):
        self.copy = InstalledCopy()
        shutil.copy2(os.environ["WAVELARK_UPDATE_PROGRAM"], os.path.join(self.copy.app, "Wavelark"))
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.close()
        output = ""
        if self.copy.process is not None and self.copy.process.poll() is None:
            self.copy.process.kill()
        if self.copy.process is not None:
            out, err = self.copy.process.communicate(timeout=30)
            output = (out or b"").decode(errors="replace") + (err or b"").decode(errors="replace")
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result is not None and any(test is self for test, _ in result.failures + result.errors):
            print("program output:\n%s\nspeech: %r" % (output, self.copy.spoken()))
        self.copy.process = None
        self.copy.close()

    def serve(self, replies):
        self.server = SlowServer(replies)

    def window_named(self, name):
        rc, out = self.copy.xdotool("search", "--onlyvisible", "--name", "^%s$" % name)
        return out.splitlines()[0] if rc == 0 and out else None

    def key(self, window, *keys):
        self.copy.xdotool("windowfocus", "--sync", window)
        self.copy.xdotool("key", "--clearmodifiers", *keys)

    def answer_box(self, title, key="Return", timeout=90.0):
        """Waits for the box of that title and answers it with key until it has closed."""
        box = self.copy.wait_for(lambda: self.window_named(title), timeout=timeout)
        self.assertIsNotNone(box, "no box %r; spoken %r" % (title, self.copy.spoken()))
        for _ in range(15):
            self.key(box, key)
            if self.copy.wait_for(lambda: self.window_named(title) is None, timeout=2.0):
                return
        self.fail("the box %r did not close; spoken %r" % (title, self.copy.spoken()))

    def archive(self):
        return os.path.join(self.copy.root, "Wavelark.zip")

    def test_a_dripping_version_file_holds_the_start_no_longer_than_its_bound(self):
        # One byte every 4 s: without a bound on the whole reply the start waited for days.
        self.serve({"/server/update/version.txt": ("drip", b"1", 4.0)})
        started = time.monotonic()
        self.copy.start()
        window = self.copy.wait_for(self.copy.visible_window, timeout=60)
        self.assertIsNotNone(window, "no window; spoken %r" % (self.copy.spoken(),))
        # 10 s for the version file, and time to spare for a busy machine.
        self.assertLess(time.monotonic() - started, 10 + 15)
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken()))
        self.assertNotIn(OFFER, self.copy.spoken())
        self.copy.close_window(window)
        self.copy.process.communicate(timeout=60)
        self.assertEqual(self.copy.process.returncode, 0)

    def test_a_dripping_archive_ends_with_the_error_box_and_no_archive(self):
        # A steady 100 B/s: below the floor of 1 KiB/s, which ends it after the archive's 60 s wait.
        self.serve({"/server/update/version.txt": (200, b"1.8.0\n"),
                    "/server/update/Wavelark.zip": ("drip", b"x" * 10, 0.1)})
        self.copy.start()
        self.answer_box("Обновление")
        self.assertTrue(self.copy.wait_for(lambda: os.path.exists(self.archive()), timeout=30),
                        "the archive was never begun")
        box = self.copy.wait_for(lambda: self.window_named("Ошибка"), timeout=60 + 60)
        self.assertIsNotNone(box, "no error box; spoken %r" % (self.copy.spoken(),))
        spoken = self.copy.spoken()
        self.assertTrue(spoken[-1].startswith("Ошибка обновления: transfer slower than"), spoken)
        self.assertFalse(os.path.exists(self.archive()))
        self.answer_box("Ошибка")
        window = self.copy.wait_for(self.copy.visible_window, timeout=60)
        self.assertIsNotNone(window)
        self.copy.close_window(window)
        self.copy.process.communicate(timeout=60)
        self.assertEqual(self.copy.process.returncode, 0)
        self.assertFalse(os.path.exists(self.archive()))

    def test_sigterm_during_the_download_ends_the_program_normally(self):
        self.serve({"/server/update/version.txt": (200, b"1.8.0\n"),
                    "/server/update/Wavelark.zip": ("drip", b"x" * 2000, 0.1)})
        process = self.copy.start()
        self.answer_box("Обновление")
        self.assertTrue(self.copy.wait_for(lambda: os.path.exists(self.archive())
                                           and os.path.getsize(self.archive()) > 0, timeout=30))
        self.assertIn(DOWNLOADING, self.copy.spoken())
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertFalse(os.path.exists(self.archive()))
        self.assertFalse(any(text.startswith("Ошибка обновления") for text in self.copy.spoken()),
                         self.copy.spoken())

    def test_f7_with_each_failure_says_no_file_was_sent(self):
        playlist = os.path.join(self.copy.dir, "mine.m3u")
        with open(playlist, "w") as f:
            f.write("http://example.org/stream.mp3\n")
        self.serve({"/server/update/version.txt": (200, b"1.7.0\n")})
        self.copy.start()
        main = self.copy.wait_for(self.copy.visible_window)
        self.assertIsNotNone(main)
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken()))

        upload = "/server/db/user-stream/upload.php"
        cases = [
            ("limit refused", (200, b'{"allowed": false}'), (200, b"ok"), "Лимит достигнут"),
            ("limit check 500", (500, b'{"allowed": true}'), (200, b"ok"), "Ошибка"),
            ("limit check garbage", (200, b"<html>"), (200, b"ok"), "Ошибка"),
            ("upload 404", (200, b'{"allowed": true}'), (404, b"no"), "Ошибка"),
        ]
        for name, limit, posted, title in cases:
            with self.subTest(name):
                self.server.replies[("GET", upload)] = limit
                self.server.replies[("POST", upload)] = posted
                before = len(self.copy.spoken())
                self.key(main, "F7")
                dialog = self.copy.wait_for(lambda: self.window_named("Выберите файл .m3u для отправки на сервер"))
                self.assertIsNotNone(dialog, "no file dialog")
                self.copy.xdotool("windowfocus", "--sync", dialog)
                self.copy.xdotool("type", "--delay", "20", playlist)
                self.copy.xdotool("key", "Return")
                self.answer_box(title)
                # A key that speaks marks the end: whatever F7 said is heard before its answer.
                self.key(main, "F6")
                self.assertTrue(self.copy.wait_for(
                    lambda: any(t.startswith("Громкость") for t in self.copy.spoken()[before:])))
                heard = self.copy.spoken()[before:]
                self.assertNotIn(SENT, heard)
                self.assertIn(heard[-2], ("Вы превысили лимит: не более 3 файлов в сутки.",
                                          "Не удалось загрузить файл на сервер."), heard)
        self.copy.close_window(main)
        self.copy.process.communicate(timeout=60)
        self.assertEqual(self.copy.process.returncode, 0)


if __name__ == "__main__":
    unittest.main()

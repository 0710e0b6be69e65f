"""An accepted update of the installed program: offer, download, verified hand-over, new start."""
import http.server
import io
import os
import shutil
import socketserver
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wavelark_process import InstalledCopy  # noqa: E402

OFFER = "Доступна новая версия 1.8.0. Обновить программу сейчас?"
DOWNLOADING = "Загружаю обновление, подождите."
RESTARTING = "Загрузка завершена. Перезапускаю программу."
ANNOUNCEMENT = "Программа Wavelark запущена"


def release_archive():
    """A release whose program only notes where it was started."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w") as z:
        program = zipfile.ZipInfo("App/Wavelark")
        program.create_system = 3
        program.external_attr = 0o100755 << 16
        z.writestr(program, "#!/bin/sh\npwd > started.txt\n")
        z.writestr("App/new-release.txt", "1.8.0\n")
        z.writestr("info.txt", "Wavelark 1.8.0\n")
    return data.getvalue()


def signature_of(archive):
    with tempfile.TemporaryDirectory() as work:
        path = os.path.join(work, "Wavelark.zip")
        with open(path, "wb") as f:
            f.write(archive)
        subprocess.run(["bash", os.environ["WAVELARK_SIGN_TOOL"], "sign", os.environ["WAVELARK_RELEASE_KEY"], path],
                       check=True)
        with open(path + ".sig", "rb") as f:
            return f.read()


def wait_for(predicate, timeout):
    """Polls predicate until it holds or timeout passes; the program has ended by then."""
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.1)
    return predicate()


class MakersServer:
    """The maker's server at the address built into the test's program."""

    def __init__(self, files):
        address = urllib.parse.urlsplit(os.environ["WAVELARK_UPDATE_SERVER"])
        self.requests = []
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                server.requests.append(self.path)
                body = files.get(self.path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

        class Server(http.server.ThreadingHTTPServer):
            # HTTPServer asks the resolver for the name of its own address, a lookup that leaves
            # the machine for a loopback address other than 127.0.0.1.
            def server_bind(self):
                socketserver.TCPServer.server_bind(self)
                self.server_name, self.server_port = self.server_address[:2]

        self.httpd = Server((address.hostname, address.port), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.copy = InstalledCopy()
        shutil.copy2(os.environ["WAVELARK_UPDATE_PROGRAM"], os.path.join(self.copy.app, "Wavelark"))
        with open(os.path.join(self.copy.root, "info.txt"), "w") as f:
            f.write("Wavelark 1.7.0\n")
        archive = release_archive()
        self.server = MakersServer({
            "/server/update/version.txt": b"1.8.0\n",
            "/server/update/Wavelark.zip": archive,
            "/server/update/Wavelark.zip.sig": signature_of(archive),
        })

    def tearDown(self):
        self.server.close()
        self.copy.close()

    def window_named(self, name):
        rc, out = self.copy.xdotool("search", "--onlyvisible", "--name", "^%s$" % name)
        return out.splitlines()[0] if rc == 0 and out else None

    def test_accepted_update_hands_over_and_ends_before_the_window_is_shown(self):
        # Started from the program folder: the hand-over still runs in the root folder.
        process = subprocess.Popen([os.path.join(self.copy.app, "Wavelark")], cwd=self.copy.app,
                                   env=self.copy.environment(), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.copy.process = process
        offer = self.copy.wait_for(lambda: self.window_named("Обновление"))
        self.assertIsNotNone(offer, "no offer appeared: %r" % (process.poll(),))
        self.assertEqual(self.copy.spoken(), [OFFER])
        self.copy.xdotool("windowfocus", "--sync", offer)
        self.copy.xdotool("key", "--window", offer, "Return")

        seen_main_window = False
        deadline = time.monotonic() + 60
        while process.poll() is None and time.monotonic() < deadline:
            seen_main_window = seen_main_window or self.copy.visible_window() is not None
            time.sleep(0.05)
        process.communicate(timeout=30)
        self.assertEqual(process.returncode, 0)
        self.assertFalse(seen_main_window)
        self.assertEqual(self.copy.spoken(), [OFFER, DOWNLOADING, RESTARTING])
        self.assertEqual(self.server.requests, ["/server/update/version.txt", "/server/update/Wavelark.zip",
                                                "/server/update/Wavelark.zip.sig"])

        # The hand-over script replaces the program folder and starts the new program from the root.
        started = os.path.join(self.copy.root, "started.txt")
        self.assertTrue(wait_for(lambda: os.path.exists(started) and os.path.getsize(started) > 0, timeout=30))
        with open(started) as f:
            self.assertEqual(os.path.realpath(f.read().strip()), os.path.realpath(self.copy.root))
        self.assertTrue(os.path.exists(os.path.join(self.copy.app, "new-release.txt")))
        self.assertFalse(os.path.exists(os.path.join(self.copy.app, "click.wav")))
        with open(os.path.join(self.copy.root, "info.txt")) as f:
            self.assertEqual(f.read(), "Wavelark 1.8.0\n")
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.copy.root, "updater.sh")), timeout=10))
        for gone in ("Wavelark.zip", "App_old"):
            self.assertFalse(os.path.exists(os.path.join(self.copy.root, gone)), gone)

    def test_declined_update_starts_the_program_as_usual(self):
        process = self.copy.start()
        offer = self.copy.wait_for(lambda: self.window_named("Обновление"))
        self.assertIsNotNone(offer, "no offer appeared: %r" % (process.poll(),))
        self.copy.xdotool("windowfocus", "--sync", offer)
        self.copy.xdotool("key", "--window", offer, "Escape")
        window = self.copy.wait_for(self.copy.visible_window)
        self.assertIsNotNone(window, "the main window never appeared: %r" % (process.poll(),))
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken()))
        self.copy.close_window(window)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertNotIn(DOWNLOADING, self.copy.spoken())
        self.assertEqual(self.server.requests.count("/server/update/Wavelark.zip"), 0)
        self.assertTrue(os.path.exists(os.path.join(self.copy.app, "click.wav")))


if __name__ == "__main__":
    unittest.main()

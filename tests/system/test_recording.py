"""Recording from the keyboard in the installed program: a live station of the local media folder,
Ctrl+R, Ctrl+P, Ctrl+P, Ctrl+S, each of the recorder's boxes closed with Enter, and one MP3 in
"records" with an empty "temp" afterwards."""
import functools
import http.server
import os
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from wavelark_process import InstalledCopy  # noqa: E402
import demo_server  # noqa: E402

ANNOUNCEMENT = "Программа Wavelark запущена"


class LiveHandler(http.server.BaseHTTPRequestHandler):
    stream = None

    def do_GET(self):
        if self.path == "/live/onair.mp3":
            self.stream.send(self)
        else:
            self.send_error(404)

    def log_message(self, format, *args):
        pass


class RecordingTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        audio = os.path.join(self.work.name, "onair.mp3")
        codec = ["-c:a", "libmp3lame", "-b:a", "128k", "-write_xing", "0", "-id3v2_version", "0"]
        demo_server.make_live_audio(audio, "mp3", codec, seconds=10)
        handler = functools.partial(LiveHandler)
        LiveHandler.stream = demo_server.LiveStream(audio, "audio/mpeg", seconds=10)
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.copy = InstalledCopy()
        local = os.path.join(self.copy.root, "local")
        os.makedirs(local, exist_ok=True)
        with open(os.path.join(local, "Эфир.m3u"), "w", encoding="utf-8") as f:
            f.write("#EXTM3U\nhttp://127.0.0.1:%d/live/onair.mp3\n" % self.server.server_address[1])

    def tearDown(self):
        self.copy.close()
        self.server.shutdown()
        self.server.server_close()
        self.work.cleanup()

    def windows(self):
        rc, out = self.copy.xdotool("search", "--onlyvisible", "--name", "^Wavelark$")
        return set(out.splitlines()) if rc == 0 and out else set()

    def key(self, window, *keys):
        self.copy.xdotool("windowfocus", "--sync", window)
        self.copy.xdotool("key", "--clearmodifiers", *keys)

    def wait_spoken(self, text, count=1):
        self.assertTrue(self.copy.wait_for(lambda: self.copy.spoken().count(text) >= count),
                        "never heard %r: %r" % (text, self.copy.spoken()))

    def close_box(self, main):
        """Waits for the recorder's box, a window of its own beside the main one, and closes it with Enter."""
        boxes = self.copy.wait_for(lambda: self.windows() - {main})
        self.assertTrue(boxes, "no message box appeared; spoken %r" % (self.copy.spoken(),))
        box = sorted(boxes)[0]
        # A box that has only just been mapped may not take the key yet; Enter again until it closes.
        for _ in range(15):
            if box not in self.windows():
                return
            self.key(box, "Return")
            if self.copy.wait_for(lambda: box not in self.windows(), timeout=2.0):
                return
        self.fail("the box did not close: %r, spoken %r" % (self.windows(), self.copy.spoken()))

    def test_record_pause_resume_save_from_the_keyboard(self):
        process = self.copy.start()
        main = self.copy.wait_for(self.copy.visible_window)
        self.assertIsNotNone(main)
        self.wait_spoken(ANNOUNCEMENT)

        # The local media folder is in the tree once the start-up's catalogue load has ended: Down
        # until it is current; then into it, and play its only station.
        local = "Локальные файлы, 1 из 1"

        def local_node_current():
            if local not in self.copy.spoken():
                self.key(main, "Down")
            return local in self.copy.spoken()

        self.assertTrue(self.copy.wait_for(local_node_current, timeout=60), self.copy.spoken())
        self.key(main, "Return")
        self.wait_spoken("Вошли в Локальные файлы, файлов: 1")
        self.key(main, "Return")
        self.wait_spoken("Играет Эфир.m3u")

        records = os.path.join(self.copy.root, "records")
        temp = os.path.join(self.copy.root, "temp", "stream_record_parts")
        self.key(main, "ctrl+r")
        self.wait_spoken("Запись началась")
        # The recorder probes the stream before its encoder starts; a pause before that finds nothing
        # to pause. The encoder's part file shows when it runs.
        self.assertTrue(self.copy.wait_for(lambda: os.path.isdir(temp) and os.listdir(temp)))
        time.sleep(3)
        self.key(main, "ctrl+p")
        self.wait_spoken("Запись на паузе")
        self.close_box(main)
        self.key(main, "ctrl+p")
        self.wait_spoken("Запись продолжается")
        self.close_box(main)
        self.assertTrue(self.copy.wait_for(lambda: len(os.listdir(temp)) == 2))
        time.sleep(3)
        self.key(main, "ctrl+s")
        self.wait_spoken("Запись остановлена")

        saved = self.copy.wait_for(lambda: [f for f in os.listdir(records) if f.endswith(".mp3")]
                                   if os.path.isdir(records) else [])
        self.assertEqual(len(saved), 1, saved)
        self.assertTrue(saved[0].startswith("onair_"), saved)
        # The parts stay until the box "Файл сохранен:" has been closed.
        self.assertTrue(os.listdir(temp))
        self.close_box(main)
        self.assertTrue(self.copy.wait_for(lambda: os.listdir(temp) == []), os.listdir(temp))
        self.assertGreater(os.path.getsize(os.path.join(records, saved[0])), 16000 * 3)

        self.copy.close_window(main)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)
        self.assertEqual(os.listdir(records), saved)


if __name__ == "__main__":
    unittest.main()

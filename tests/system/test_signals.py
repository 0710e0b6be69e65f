"""The installed program ended by a signal, as kill, Ctrl+C in its terminal and a session's end do."""
import os
import signal
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from stream_server import StreamServer  # noqa: E402
from wavelark_process import InstalledCopy  # noqa: E402

ANNOUNCEMENT = "Программа Wavelark запущена"
LOCAL = "Локальные файлы"


class SignalTest(unittest.TestCase):
    def setUp(self):
        self.stream = StreamServer()
        self.copy = InstalledCopy()
        # A local playlist of one live stream: playing needs no catalogue.
        local = os.path.join(self.copy.root, "local")
        os.makedirs(local, exist_ok=True)
        with open(os.path.join(local, "radio.m3u"), "w") as f:
            f.write("#EXTM3U\n%s\n" % self.stream.url)

    def tearDown(self):
        self.copy.close()
        self.stream.close()

    def press(self, window, key):
        self.copy.xdotool("windowfocus", "--sync", window)
        self.copy.xdotool("key", "--window", window, key)

    def start_playing(self):
        process = self.copy.start()
        window = self.copy.wait_for(self.copy.visible_window)
        self.assertIsNotNone(window, "the main window never appeared: %r" % (process.poll(),))
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken()))
        # The local node appears once the catalogue load has ended; Down makes it current.
        current = LOCAL + ", 1 из 1"

        def local_node_current():
            if current in self.copy.spoken():
                return True
            self.press(window, "Down")
            return current in self.copy.spoken()

        self.assertTrue(self.copy.wait_for(local_node_current, timeout=60), self.copy.spoken())
        self.press(window, "Return")
        self.assertTrue(self.copy.wait_for(lambda: "radio.m3u, 1 из 1" in self.copy.spoken()), self.copy.spoken())
        self.press(window, "Return")
        self.assertTrue(self.copy.wait_for(lambda: self.stream.counts()[0] == 1), self.copy.spoken())
        return process

    def test_each_signal_closes_the_window_with_status_zero(self):
        for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=number.name):
                if number != signal.SIGTERM:
                    self.tearDown()
                    self.setUp()
                process = self.start_playing()
                process.send_signal(number)
                try:
                    process.communicate(timeout=30)
                except Exception:
                    process.kill()
                    process.communicate()
                    self.fail("%s did not end the program" % number.name)
                self.assertEqual(process.returncode, 0)
                # The stream's connection goes with the program; the server sees it at its next write.
                deadline = time.monotonic() + 10
                while self.stream.counts()[0] and time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertEqual(self.stream.counts()[0], 0)
                self.assertIsNone(self.copy.visible_window())


if __name__ == "__main__":
    unittest.main()

"""Start-up of the installed program: exit status, libmpv lookup and the spoken announcement."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wavelark_process import InstalledCopy  # noqa: E402

ANNOUNCEMENT = "Программа Wavelark запущена"


def system_libmpv():
    out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if "libmpv.so.2 " in line and "x86-64" in line:
            return line.split("=>")[-1].strip()
    raise RuntimeError("libmpv.so.2 is not installed")


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.copy = InstalledCopy()

    def tearDown(self):
        self.copy.close()

    def run_and_close(self, env=None):
        """Starts the program, waits for its window and announcement, closes it; returns exit status."""
        process = self.copy.start(env=env)
        window = self.copy.wait_for(self.copy.visible_window)
        self.assertIsNotNone(window, "the main window never appeared: %r" % (process.poll(),))
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken()))
        self.copy.close_window(window)
        process.communicate(timeout=60)
        return process.returncode

    def test_window_shown_announcement_spoken_once_exit_zero(self):
        self.assertEqual(self.run_and_close(), 0)
        self.assertEqual(self.copy.spoken().count(ANNOUNCEMENT), 1)

    def test_extra_arguments_change_nothing(self):
        process = self.copy.start(args=["--some-argument", "x"])
        window = self.copy.wait_for(self.copy.visible_window)
        self.assertIsNotNone(window)
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken()))
        self.copy.close_window(window)
        process.communicate(timeout=60)
        self.assertEqual(process.returncode, 0)

    def test_unusable_libmpv_in_program_folder_ends_with_status_one(self):
        with open(os.path.join(self.copy.app, "libmpv.so.2"), "wb") as f:
            f.write(b"not a library")
        process = self.copy.start()
        seen_window = False
        try:
            while process.poll() is None:
                seen_window = seen_window or self.copy.visible_window() is not None
            process.communicate(timeout=60)
        finally:
            pass
        self.assertEqual(process.returncode, 1)
        self.assertFalse(seen_window)
        self.assertEqual(self.copy.spoken(), [])

    def test_program_folder_libmpv_wins_over_another_folder(self):
        other = os.path.join(self.copy.dir, "other-libs")
        os.makedirs(other)
        with open(os.path.join(other, "libmpv.so.2"), "wb") as f:
            f.write(b"not a library")
        os.symlink(system_libmpv(), os.path.join(self.copy.app, "libmpv.so.2"))
        self.assertEqual(self.run_and_close(env={"LD_LIBRARY_PATH": other}), 0)

    def test_names_are_tried_before_folders(self):
        # An unusable file of the second name in the program folder loses to the first name elsewhere.
        with open(os.path.join(self.copy.app, "libmpv.so.1"), "wb") as f:
            f.write(b"not a library")
        self.assertEqual(self.run_and_close(), 0)


class LargeCatalogueTest(unittest.TestCase):
    """A second start with a cached catalogue of 150,000 stations and no server: the keys answer."""

    GENRES = 1500  # 100 stations a genre (make_catalogue_cache.cpp)

    def setUp(self):
        self.copy = InstalledCopy()
        subprocess.run([os.environ["WAVELARK_MAKE_CACHE"], self.copy.app, str(self.GENRES)], check=True,
                       timeout=600)

    def tearDown(self):
        self.copy.close()

    def test_down_down_end_speak_their_items_and_alt_f4_ends_with_zero(self):
        process = self.copy.start()
        window = self.copy.wait_for(self.copy.visible_window, timeout=120)
        self.assertIsNotNone(window, "the main window never appeared: %r" % (process.poll(),))
        self.assertTrue(self.copy.wait_for(lambda: ANNOUNCEMENT in self.copy.spoken(), timeout=120))
        top = self.GENRES + 1
        # The tree takes the focus with the window and makes its first item current.
        self.copy.xdotool("windowfocus", "--sync", window)
        first = "Локальные файлы, 1 из %d" % top
        self.assertTrue(self.copy.wait_for(lambda: first in self.copy.spoken(), timeout=120), self.copy.spoken())
        for key, item in (("Down", "Жанр 0, 2 из %d" % top), ("Down", "Жанр 1, 3 из %d" % top),
                          ("End", "Жанр %d, %d из %d" % (self.GENRES - 1, top, top))):
            self.copy.xdotool("windowfocus", "--sync", window)
            self.copy.xdotool("key", "--window", window, key)
            self.assertTrue(self.copy.wait_for(lambda: self.copy.spoken()[-1:] == [item], timeout=120),
                            "%s: %r" % (key, self.copy.spoken()[-3:]))
        self.copy.close_window(window)
        process.communicate(timeout=120)
        self.assertEqual(process.returncode, 0)
        self.assertNotIn("not created in the main() thread", self.copy.program_output())


if __name__ == "__main__":
    unittest.main()

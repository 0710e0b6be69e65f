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


if __name__ == "__main__":
    unittest.main()

"""The checkout names no path outside itself; and the check tells such a path from one inside."""
import os
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import check_self_contained as check  # noqa: E402

CHECKOUT = os.path.normpath(os.path.join(HERE, "..", ".."))


class CheckoutTest(unittest.TestCase):
    def test_no_file_of_the_checkout_names_a_path_outside_it(self):
        self.assertEqual(check.check(CHECKOUT), [])


class CheckTest(unittest.TestCase):
    """A throw-away checkout with a folder beside it, as the test data once was."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "project")
        self.beside = os.path.join(self.folder.name, "elsewhere", "testdata")
        os.makedirs(os.path.join(self.beside, "fernet"))
        os.makedirs(os.path.join(self.root, "tests", "support"))
        os.makedirs(os.path.join(self.root, "scripts"))

    def tearDown(self):
        self.folder.cleanup()

    def faults(self, name, line):
        path = os.path.join(self.root, name)
        with open(path, "w") as f:
            f.write(line + "\n")
        try:
            # The fixture lives in the temporary folder, which the real check counts as the system's.
            return check.check(self.root, check.SYSTEM_TOPS - {"tmp"})
        finally:
            os.remove(path)

    def test_references(self):
        # Written with placeholders so that this file does not itself name what it tests.
        project, current, script = "${PROJECT_SOURCE_DIR}", "${CMAKE_CURRENT_SOURCE_DIR}", '$(dirname "$0")'
        rootvar = "$root"
        neighbour = "elsewhere"  # any folder beside the checkout
        cases = [
            # (file, line, names a path outside)
            ("tests/CMakeLists.txt", 'get_filename_component(D "{project}/../{beside}" ABSOLUTE)',
             True),
            ("tests/CMakeLists.txt", 'set(D "{current}/../../{neighbour}")', True),
            ("tests/CMakeLists.txt", 'set(D "{current}/../tests/support")', False),
            ("tests/CMakeLists.txt", 'set(D "{current}/data")', False),
            ("scripts/a.sh", 'cd "{script}/.."', False),
            ("scripts/a.sh", 'cd "{script}/../.."', True),
            ("scripts/a.sh", 'cp -r ../{beside} tests/', True),
            ("scripts/a.sh", 'cp -r "{rootvar}/../{beside}" tests/', True),
            ("tests/a.cpp", 'QFile f("../support/fixture.txt");', False),
            ("tests/a.cpp", 'const char* kData = "{absolute}/fernet";', True),
            ("tests/a.cpp", 'listing("/server/db/Jazz/");', False),
            ("tests/a.cpp", 'QStringLiteral("http://host/a/../../../b.m3u")', False),
            ("tests/a.cpp", 'program_folder() + QStringLiteral("/..")', False),
            ("scripts/a.sh", "apt-get install -y /usr/share/doc", False),
        ]
        for name, line, outside in cases:
            line = line.format(project=project, rootvar=rootvar, current=current, script=script, beside=neighbour + "/testdata", neighbour=neighbour,
                               absolute=self.beside)
            with self.subTest(line=line):
                faults = self.faults(name, line)
                self.assertEqual(bool(faults), outside, faults)


if __name__ == "__main__":
    unittest.main()

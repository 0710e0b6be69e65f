"""Recording timelines on real servers, from the keyboard of the installed program.

The servers send the clock tone (clock_tone.py): icecast2 with its shipped burst on connect, an MP3
mount at 128 kbit/s and an AAC mount, and an HLS stream written live by ffmpeg. For every timeline
of the table the test plays the station, presses Ctrl+R, Ctrl+P and Ctrl+S at the table's times,
notes the source second on the air at each press, and reads the saved file back: every second on
the air between the keys must be in it (from 1.5 s after a start or resume), nothing of a pause
beyond 1 s at its ends, no stretch of source time twice beyond 0.5 s.

The times between the keys are the thing under test and are kept by the clock; everything else
waits for a state (a spoken text, a box of the recorder, a file).

A flaky server comes last: a stream at a URL ending ".mp3" that is AAC, whose first request after
the station plays is answered 503; the recording must still be encoded audio.
"""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wavelark_process import InstalledCopy  # noqa: E402
import clock_servers  # noqa: E402
import clock_tone  # noqa: E402

ANNOUNCEMENT = "Программа Wavelark запущена"
STATION = "Часы.m3u"
STATE_TIMEOUT = 90.0
BACKLOG_SECONDS = 15  # more than any server sends a new listener at once  # a state the program must reach, on a machine whose every core is busy

# Each timeline: the keys after Ctrl+R, with the seconds to wait after the key before.
TIMELINES = [
    ("start_then_stop", [("stop", 8)]),
    ("pause_of_1_s", [("pause", 5), ("resume", 1), ("stop", 5)]),
    ("pause_of_3_s", [("pause", 5), ("resume", 3), ("stop", 5)]),
    ("pause_of_7_s", [("pause", 5), ("resume", 7), ("stop", 5)]),
    ("two_pauses", [("pause", 5), ("resume", 3), ("pause", 4), ("resume", 2), ("stop", 4)]),
    ("stop_1_s_after_a_resume", [("pause", 5), ("resume", 3), ("stop", 1)]),
]


def processes_holding(text):
    """Ids of the processes whose command line holds text."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                arguments = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        if any(text in a for a in arguments):
            found.append((int(entry), arguments))
    return found


class Program:
    """One run of the installed program with one station in its local media folder."""

    def __init__(self, test, url):
        self.test = test
        self.copy = InstalledCopy()
        local = os.path.join(self.copy.root, "local")
        os.makedirs(local, exist_ok=True)
        with open(os.path.join(local, STATION), "w", encoding="utf-8") as f:
            f.write("#EXTM3U\n%s\n" % url)
        self.records = os.path.join(self.copy.root, "records")
        self.parts = os.path.join(self.copy.root, "temp", "stream_record_parts")
        self.output_path = os.path.join(self.copy.dir, "output.log")
        self.message_helper = os.path.join(self.copy.app, "wavelark-message")
        self.heard = 0  # spoken lines already looked at
        self.found_boxes = set()
        self.main = None

    def start_playing(self):
        with open(self.output_path, "wb") as output:
            self.copy.process = subprocess.Popen(
                [os.path.join(self.copy.app, "Wavelark")], cwd=self.copy.root, env=self.copy.environment(),
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        self.main = self.copy.wait_for(self.copy.visible_window, timeout=STATE_TIMEOUT)
        self.test.assertIsNotNone(self.main, self.report("the main window never showed"))
        self.hear(ANNOUNCEMENT)
        # The local media folder is in the tree once the start-up's catalogue load has ended: Down
        # until it is current, then Enter.
        local = "Локальные файлы, 1 из 1"

        def local_node_current():
            if local not in self.copy.spoken():
                self.press("Down")
            return local in self.copy.spoken()

        self.test.assertTrue(self.copy.wait_for(local_node_current, timeout=STATE_TIMEOUT),
                             self.report("never heard %r" % local))
        self.heard = len(self.copy.spoken())
        self.press("Return")
        self.hear("Вошли в Локальные файлы, файлов: 1")
        self.press("Return")
        self.hear("Играет " + STATION)

    def press(self, keys):
        """Sends the key to the main window; the moment it was sent (monotonic)."""
        self.copy.xdotool("windowfocus", "--sync", self.main)
        before = time.monotonic()
        self.copy.xdotool("key", "--clearmodifiers", keys)
        return (before + time.monotonic()) / 2

    def hear(self, *texts):
        """Waits until one of texts is spoken after everything heard so far; returns it."""
        def said():
            spoken = self.copy.spoken()
            for i in range(self.heard, len(spoken)):
                if spoken[i] in texts:
                    return i + 1, spoken[i]
            return None
        found = self.copy.wait_for(said, timeout=STATE_TIMEOUT)
        self.test.assertTrue(found, self.report("never heard any of %r" % (texts,)))
        self.heard = found[0]
        return found[1]

    def boxes(self):
        return [(pid, args[1] if len(args) > 1 else "") for pid, args in processes_holding(self.message_helper)
                if args and args[0] == self.message_helper]

    def wait_box(self, *beginnings):
        """Waits for a box of the recorder whose text begins with one of beginnings, other than
        the boxes already found."""
        found = self.copy.wait_for(lambda: [b for b in self.boxes() if b[1].startswith(beginnings)
                                            and b[0] not in self.found_boxes], timeout=STATE_TIMEOUT)
        self.test.assertTrue(found, self.report("no box beginning with any of %r; boxes %r" %
                                                (beginnings, self.boxes())))
        self.found_boxes.add(found[0][0])
        return found[0]

    def close_box(self, box):
        """Closes the recorder's box with Enter, as a user would."""
        pid = box[0]

        def gone():
            return pid not in [b[0] for b in self.boxes()]
        for _ in range(30):
            rc, out = self.copy.xdotool("search", "--onlyvisible", "--pid", str(pid))
            if gone():
                return
            for window in out.splitlines() if rc == 0 else []:
                self.copy.xdotool("windowfocus", "--sync", window)
                self.copy.xdotool("key", "--clearmodifiers", "Return")
            if self.copy.wait_for(gone, timeout=2.0):
                return
        self.test.fail(self.report("the box %r did not close" % (box,)))

    def report(self, what):
        try:
            with open(self.output_path, errors="replace") as f:
                output = f.read()[-8000:]
        except OSError:
            output = "(none)"
        listing = {}
        for folder in (self.records, self.parts):
            if os.path.isdir(folder):
                listing[folder] = {n: os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)}
        return "%s\n--- spoken ---\n%s\n--- program output ---\n%s\n--- files ---\n%r" % (
            what, "\n".join(self.copy.spoken()), output, listing)

    def close(self):
        # The program, and any encoder or box of its that would outlive it, writing into the copy.
        for pid, _ in processes_holding(self.copy.dir):
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        self.copy.close()


class Timeline:
    """Runs one timeline on a program that plays the station; the keys with the source second on
    the air at each, and the saved file."""

    def __init__(self, test, program, air):
        self.test = test
        self.program = program
        self.air = air
        self.keys = []
        self.moments = []
        self.notes = []
        self.boxes = []  # open boxes of the recorder

    def note(self, key, moment):
        second = self.air(moment)
        self.test.assertIsNotNone(second, "the server's clock is unknown")
        self.keys.append((key, second))
        self.moments.append(moment)

    def until(self, moment):
        # The timeline itself: the seconds between two keys.
        delay = moment - time.monotonic()
        if delay > 0:
            time.sleep(delay)

    def start(self):
        p = self.program
        self.note("start", p.press("ctrl+r"))
        p.hear("Запись началась")

    def pause(self, gap):
        p = self.program
        self.until(self.moments[-1] + gap)
        while True:
            moment = p.press("ctrl+p")
            said = p.hear("Запись на паузе", "Запись продолжается")
            if said == "Запись на паузе":
                break
            # The recorder had no encoder yet: its start is still deciding how to record.
            self.notes.append("Ctrl+P %.1f s after the key before found no encoder yet" %
                              (moment - self.moments[-1]))
            self.test.assertLess(moment - self.moments[-1], STATE_TIMEOUT, p.report("the start never ran an encoder"))
            time.sleep(0.25)
        self.note("pause", moment)
        # The box says the pause is done. It stays open while the timeline goes on, as boxes that
        # appear between two keys would not; all are closed after the save.
        self.boxes.append(p.wait_box("Запись приостановлена"))

    def resume(self, gap):
        p = self.program
        self.until(self.moments[-1] + gap)
        self.note("resume", p.press("ctrl+p"))
        p.hear("Запись продолжается")
        self.boxes.append(p.wait_box("Запись продолжена"))

    def stop(self, gap):
        p = self.program
        self.until(self.moments[-1] + gap)
        self.note("stop", p.press("ctrl+s"))
        p.hear("Запись остановлена")
        box = p.wait_box("Файл сохранен:", "Запись пустая", "Ошибка сохранения", "Нечего сохранять")
        self.test.assertTrue(box[1].startswith("Файл сохранен:\n"),
                             p.report("the save said %r; keys %s" % (box[1], self.describe_keys())))
        saved = os.path.join(p.records, box[1].split("\n", 1)[1])
        self.test.assertTrue(os.path.isfile(saved), p.report("the box names %r, which is not there" % saved))
        for earlier in self.boxes:
            p.close_box(earlier)
        p.close_box(box)
        # The clean-up deletes the folder and makes it anew.
        self.test.assertTrue(p.copy.wait_for(lambda: os.path.isdir(p.parts) and os.listdir(p.parts) == [],
                                             timeout=STATE_TIMEOUT),
                             p.report("the parts stayed after the save"))
        return saved

    def run(self, steps):
        self.start()
        saved = None
        for key, gap in steps:
            if key == "stop":
                saved = self.stop(gap)
            else:
                getattr(self, key)(gap)
        return saved

    def describe_keys(self):
        start = self.moments[0] if self.moments else 0.0
        return ", ".join("%s at %+.2f s (source %.2f s)" % (k, m - start, s)
                         for (k, s), m in zip(self.keys, self.moments))


def codec_of(path):
    result = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                             "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", path],
                            capture_output=True, text=True, timeout=60)
    return result.stdout.strip()


class TimelineCase(unittest.TestCase):
    """One server; a test per timeline. Subclasses start the server in start_server, which returns
    the station's URL and the source second on the air at a moment."""

    # How early before a pause or a stop the file may end: the newest audio a listener can have.
    end_early = 1.0
    summary = []

    @classmethod
    def setUpClass(cls):
        cls.closers = []
        try:
            cls.url, cls.air = cls.start_server()
            # A server that has sent a while already holds its full backlog for a new listener.
            if not clock_servers.wait_until(lambda: (cls.air(time.monotonic()) or 0) >= BACKLOG_SECONDS, 60):
                raise RuntimeError("the server's clock never reached %d s" % BACKLOG_SECONDS)
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for close in reversed(cls.closers):
            close()

    def setUp(self):
        self.program = Program(self, self.url)

    def tearDown(self):
        self.program.close()

    def check_timeline(self, name, steps):
        self.program.start_playing()
        timeline = Timeline(self, self.program, self.air)
        saved = timeline.run(steps)
        runs = clock_tone.read_clock(saved, near=timeline.keys[0][1])
        problems = clock_tone.judge(runs, timeline.keys, end_early=self.end_early)
        view = clock_tone.describe(runs)
        line = "%s %s: %s" % (self.kind, name, "; ".join(problems) or "passes")
        TimelineCase.summary.append("%s\n    keys: %s\n%s" % (
            line, timeline.describe_keys(), "".join("    %s\n" % n for n in timeline.notes) + view))
        print("\n" + TimelineCase.summary[-1], flush=True)
        self.assertEqual(problems, [], self.program.report(
            "keys: %s\n%s\nthe reader's view of %s:\n%s" % (
                timeline.describe_keys(), "\n".join(timeline.notes), os.path.basename(saved), view)))


def _add_timelines(cls):
    for name, steps in TIMELINES:
        def test(self, name=name, steps=steps):
            self.check_timeline(name, steps)
        setattr(cls, "test_" + name, test)
    return cls


@_add_timelines
class IcecastMp3Timelines(TimelineCase):
    kind = "icecast2 MP3 128k"

    @classmethod
    def start_server(cls):
        server = clock_servers.IcecastServer()
        cls.closers.append(server.close)
        feed = clock_servers.ClockFeed(server, "clock.mp3", "mp3")
        cls.closers.append(feed.close)
        return feed.url, feed.air


@_add_timelines
class IcecastAacTimelines(TimelineCase):
    kind = "icecast2 AAC 96k"

    @classmethod
    def start_server(cls):
        server = clock_servers.IcecastServer()
        cls.closers.append(server.close)
        feed = clock_servers.ClockFeed(server, "clock.aac", "aac")
        cls.closers.append(feed.close)
        return feed.url, feed.air


@_add_timelines
class HlsTimelines(TimelineCase):
    kind = "HLS"
    # A listener gets a segment once it is listed, and a reader looks for the next one about once a
    # segment's length.
    end_early = clock_servers.HlsServer.SEGMENT + 1.0

    @classmethod
    def start_server(cls):
        server = clock_servers.HlsServer()
        cls.closers.append(server.close)
        return server.url, server.air


class FlakyProbeTest(unittest.TestCase):
    """An AAC stream at a URL ending ".mp3": with one 503 on the request that follows the station's
    start (the recorder's look at the stream), and without it, the recording is encoded audio."""

    @classmethod
    def setUpClass(cls):
        cls.server = clock_servers.IcecastServer()
        try:
            cls.feed = clock_servers.ClockFeed(cls.server, "clock.aac", "aac")
            cls.proxy = clock_servers.FlakyProxy(cls.server.port, "/clock.aac", "/live/clock.mp3")
            clock_servers.wait_until(lambda: cls.feed.air(time.monotonic()) >= BACKLOG_SECONDS, 60)
        except Exception:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()
        cls.feed.close()
        cls.server.close()

    def test_an_aac_stream_at_an_mp3_url_is_encoded(self):
        for refused in (True, False):
            with self.subTest(one_503=refused):
                program = Program(self, self.proxy.url)
                try:
                    before = len(self.proxy.seen())
                    program.start_playing()
                    # The player's own request comes first; the next one is the recorder's.
                    self.assertTrue(clock_servers.wait_until(lambda: len(self.proxy.seen()) > before,
                                                             STATE_TIMEOUT), program.report("the player never asked"))
                    if refused:
                        self.proxy.arm()
                    timeline = Timeline(self, program, self.feed.air)
                    saved = timeline.run([("stop", 8)])
                    seen = [r for r in self.proxy.seen()[before:] if r[1] >= timeline.moments[0]]
                    statuses = [status for status, _, _ in seen]
                    self.assertEqual(statuses[:1], [503] if refused else [200], seen)
                    self.assertIn(200, statuses, seen)
                    self.assertEqual(codec_of(saved), "mp3", program.report("the saved file is no MP3"))
                    runs = clock_tone.read_clock(saved, near=timeline.keys[0][1])
                    problems = clock_tone.judge(runs, timeline.keys)
                    TimelineCase.summary.append("AAC at an .mp3 URL, %s: %s\n    keys: %s\n%s" % (
                        "one 503" if refused else "no 503", "; ".join(problems) or "passes",
                        timeline.describe_keys(), clock_tone.describe(runs)))
                    print("\n" + TimelineCase.summary[-1], flush=True)
                    self.assertEqual(problems, [], program.report("keys: %s\nthe reader's view:\n%s" % (
                        timeline.describe_keys(), clock_tone.describe(runs))))
                finally:
                    program.close()


def tearDownModule():
    if TimelineCase.summary:
        print("\n=== timelines ===\n" + "\n".join(TimelineCase.summary), flush=True)


if __name__ == "__main__":
    unittest.main()

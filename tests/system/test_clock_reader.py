"""The clock reader on files of known source seconds, cut, repeated and joined as a recorder might,
encoded as the servers' MP3 and AAC are; and the judge's verdict on them against key times."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clock_tone  # noqa: E402

CODECS = {
    "mp3": ["-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"],
    "aac": ["-c:a", "aac", "-b:a", "96k", "-f", "adts"],
}


def make_clock_file(path, spans, codec):
    """A file holding the given spans of source time, one after the other."""
    inputs = []
    for a, b in spans:
        inputs += ["-f", "lavfi", "-i", clock_tone.aevalsrc_graph(clock_tone.FEED_RATE, a, b - a)]
    graph = "".join("[%d:a]" % i for i in range(len(spans))) + "concat=n=%d:v=0:a=1[out]" % len(spans)
    subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", *inputs, "-filter_complex", graph,
                    "-map", "[out]", *CODECS[codec], path], check=True, timeout=120)


def timeline(*moments):
    """("start", 10, "pause", 15, ...) as the judge's list of keys."""
    return list(zip(moments[0::2], moments[1::2]))


# spans in the file; keys with the source second on the air at each; the kinds of fault expected.
CASES = [
    ("whole", [(10, 20)], timeline("start", 9.8, "stop", 20.2), []),
    ("a start whose first seconds are lost", [(14, 20)], timeline("start", 10, "stop", 20), ["missing"]),
    ("a start 1.2 s late is within the bound", [(11.2, 20)], timeline("start", 10, "stop", 20), []),
    ("a pause cut out as it should be", [(10, 14.5), (17.2, 22)],
     timeline("start", 10, "pause", 14.5, "resume", 17.2, "stop", 22), []),
    ("the same file with no pause on the keys", [(10, 14.5), (17.2, 22)], timeline("start", 10, "stop", 22),
     ["missing"]),
    ("a resume that repeats 2 s", [(10, 15), (13, 20)],
     timeline("start", 10, "pause", 15, "resume", 15.2, "stop", 20), ["twice"]),
    ("a resume that holds the pause", [(10, 15), (16, 22)],
     timeline("start", 10, "pause", 15, "resume", 19, "stop", 22), ["paused"]),
    ("a backlog of 4 s after a pause of 3 s", [(20, 25), (24, 33)],
     timeline("start", 20, "pause", 25, "resume", 28, "stop", 33), ["paused", "twice"]),
    ("a join inside one second that loses 0.3 s", [(10, 14.3), (14.6, 20)],
     timeline("start", 10, "pause", 14.3, "resume", 14.6, "stop", 20), []),
    ("a join inside one second that repeats 0.8 s", [(10, 14.3), (13.5, 20)],
     timeline("start", 10, "pause", 14.3, "resume", 14.3, "stop", 20), ["twice"]),
    ("a stop 1.5 s early", [(10, 18.5)], timeline("start", 10, "stop", 20), ["missing"]),
    ("a part of 1 s before the stop that was dropped", [(10, 15)],
     timeline("start", 10, "pause", 15, "resume", 18, "stop", 19.2), ["dropped"]),
    ("a part of 1 s before the stop that was kept", [(10, 15), (17.6, 19)],
     timeline("start", 10, "pause", 15, "resume", 18, "stop", 19.2), []),
]


class ClockReaderTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def read(self, spans, codec, near):
        path = os.path.join(self.work.name, "clock.%s" % codec)
        make_clock_file(path, spans, codec)
        return clock_tone.read_clock(path, near=near)

    def test_pieces_read_back_to_within_a_tenth_of_a_second(self):
        spans = [(10.0, 14.5), (20.3, 26.0), (41.7, 44.4)]
        for codec in CODECS:
            with self.subTest(codec=codec):
                runs = self.read(spans, codec, near=30)
                pieces = clock_tone.pieces_of(runs)
                view = clock_tone.describe(runs)
                self.assertEqual(len(pieces), len(spans), view)
                for piece, (a, b) in zip(pieces, spans):
                    self.assertAlmostEqual(piece.source_start, a, delta=0.1, msg=view)
                    self.assertAlmostEqual(piece.source_end, b, delta=0.1, msg=view)
                self.assertAlmostEqual(pieces[-1].file_end, sum(b - a for a, b in spans), delta=0.1, msg=view)

    def test_seconds_past_the_pitch_period_read_in_order(self):
        top = clock_tone.PERIOD
        runs = self.read([(top - 4.5, top + 3.5)], "mp3", near=top)
        pieces = clock_tone.pieces_of(runs)
        self.assertEqual(len(pieces), 1, clock_tone.describe(runs))
        self.assertAlmostEqual(pieces[0].source_start, top - 4.5, delta=0.1)
        self.assertAlmostEqual(pieces[0].source_end, top + 3.5, delta=0.1)

    def test_a_file_without_the_clock_reads_as_nothing(self):
        path = os.path.join(self.work.name, "noise.mp3")
        subprocess.run(["ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i",
                        "anoisesrc=d=3:c=pink:a=0.3", *CODECS["mp3"], path], check=True, timeout=60)
        runs = clock_tone.read_clock(path)
        self.assertEqual(clock_tone.pieces_of(runs), [], clock_tone.describe(runs))
        problems = clock_tone.judge(runs, timeline("start", 10, "stop", 20))
        self.assertTrue(problems and all(p.startswith(("missing", "dropped")) for p in problems), problems)

    def test_judge(self):
        for codec in CODECS:
            for name, spans, keys, faults in CASES:
                with self.subTest(codec=codec, case=name):
                    runs = self.read(spans, codec, near=spans[0][0])
                    problems = clock_tone.judge(runs, keys)
                    kinds = sorted({p.split(":")[0].split()[0] for p in problems})
                    self.assertEqual(kinds, sorted(faults), "%s\n%s" % (problems, clock_tone.describe(runs)))


if __name__ == "__main__":
    unittest.main()

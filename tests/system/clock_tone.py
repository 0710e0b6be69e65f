"""The clock tone and its reader.

The clock is a sine whose pitch names the second of the source: during second n it sounds at
BASE + STEP * (n mod PERIOD) Hz. ffmpeg makes it live (aevalsrc); the reader decodes a saved file
to PCM with ffmpeg and tells, for every 50 ms of the file, which second of the source it holds.

Pitch per frame: the rising zero crossings of the frame, the first and the last placed between
samples by linear interpolation, give the frequency; Goertzel's filter at that frequency must hold
most of the frame's energy, or the frame is noise (a join, a second's edge, silence). Frames of
one second form a run. Where a run meets the run of the next second, the source's second
boundary is known to within a frame; so a run that meets its neighbour on one side is placed in
source time to within about 50 ms, and the file reads back as pieces of source time in file order.

The judge compares that with the source seconds on the air at each key press.
"""
import array
import math
import collections
import subprocess

BASE = 300.0
STEP = 20.0
PERIOD = 300          # seconds before the pitches repeat
FEED_RATE = 44100
READ_RATE = 32000     # the highest pitch, 6280 Hz, is well under half of it
FRAME = 0.05          # seconds
AMPLITUDE = 0.5


def pitch(second):
    return BASE + STEP * (second % PERIOD)


def tone_expression(offset=0.0):
    """The clock as an aevalsrc expression of its own time t, shifted by offset seconds."""
    t = "(t+%r)" % float(offset) if offset else "t"
    return "%r*sin(2*PI*(%r+%r*mod(floor(%s),%d))*%s)" % (AMPLITUDE, BASE, STEP, t, PERIOD, t)


def aevalsrc_graph(rate, offset=0.0, duration=None):
    graph = "aevalsrc=exprs='%s':s=%d:c=mono" % (tone_expression(offset), rate)
    if duration is not None:
        graph += ":d=%r" % float(duration)
    return graph


def decode(path, rate=READ_RATE):
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-ac", "1", "-ar", str(rate),
                             "-f", "s16le", "-"], capture_output=True, timeout=300)
    if result.returncode != 0:
        raise RuntimeError("ffmpeg could not decode %s: %s" % (path, result.stderr.decode(errors="replace")))
    samples = array.array("h")
    samples.frombytes(result.stdout[:len(result.stdout) // 2 * 2])
    return samples


def _frame_pitch(frame, rate):
    """The frame's frequency in Hz, or None when it is no clean tone."""
    n = len(frame)
    energy = 0.0
    peak = 0
    for x in frame:
        energy += x * x
        if x > peak:
            peak = x
        elif -x > peak:
            peak = -x
    if peak < 1000:  # some 3% of full scale: silence or nearly
        return None
    threshold = -0.2 * peak
    armed = False
    first = last = None
    count = 0
    previous = frame[0]
    for i in range(1, n):
        x = frame[i]
        if x < threshold:
            armed = True
        elif armed and x >= 0 and previous < 0:
            where = i - 1 + previous / (previous - x)
            if first is None:
                first = where
            last = where
            count += 1
            armed = False
        previous = x
    if count < 4 or last <= first:
        return None
    frequency = (count - 1) * rate / (last - first)
    # Goertzel at that frequency: a clean tone keeps nearly all of the frame's energy in it.
    w = 2.0 * math.pi * frequency / rate
    coefficient = 2.0 * math.cos(w)
    s1 = s2 = 0.0
    for x in frame:
        s0 = x + coefficient * s1 - s2
        s2 = s1
        s1 = s0
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    if 2.0 * power / (n * energy) < 0.6:
        return None
    return frequency


def frame_seconds(samples, rate=READ_RATE):
    """For every frame of the PCM, the source second (mod PERIOD) it sounds, or None."""
    size = int(round(FRAME * rate))
    out = []
    for start in range(0, len(samples) - size + 1, size):
        frequency = _frame_pitch(samples[start:start + size], rate)
        if frequency is None:
            out.append(None)
            continue
        n = int(round((frequency - BASE) / STEP))
        if 0 <= n < PERIOD and abs(frequency - pitch(n)) <= 0.3 * STEP:
            out.append(n)
        else:
            out.append(None)
    return out


Run = collections.namedtuple("Run", "second file_start file_end from_previous to_next")
Piece = collections.namedtuple("Piece", "source_start source_end file_start file_end")

_MAX_GAP = 3  # frames of noise between two runs that still meet


def runs_of(frames):
    """Runs of frames of one second. A run of a single frame is noise. The border between two
    runs lies in the middle of the frames between them."""
    raw = []
    for i, n in enumerate(frames):
        if n is None:
            continue
        if raw and raw[-1][0] == n and i - raw[-1][2] <= _MAX_GAP + 1:
            raw[-1][2] = i
        else:
            raw.append([n, i, i])
    raw = [r for r in raw if r[2] > r[1]]
    # Noise between two runs of the same second could have split one run.
    merged = []
    for r in raw:
        if merged and merged[-1][0] == r[0] and r[1] - merged[-1][2] <= _MAX_GAP + 1:
            merged[-1][2] = r[2]
        else:
            merged.append(r)
    runs = []
    for j, (n, first, last) in enumerate(merged):
        previous = merged[j - 1] if j > 0 else None
        following = merged[j + 1] if j + 1 < len(merged) else None
        meets_previous = previous is not None and first - previous[2] <= _MAX_GAP + 1
        meets_next = following is not None and following[1] - last <= _MAX_GAP + 1
        start = (previous[2] + 1 + first) / 2.0 if meets_previous else first
        end = (last + 1 + following[1]) / 2.0 if meets_next else last + 1
        runs.append(Run(n, start * FRAME, end * FRAME,
                        meets_previous and (previous[0] + 1) % PERIOD == n,
                        meets_next and (n + 1) % PERIOD == following[0]))
    return runs


def unwrap(second, near):
    """The absolute source second nearest to near that has this second's pitch."""
    return second + PERIOD * int(round((near - second) / PERIOD))


def read_clock(path, near=0.0):
    """The runs of the file, their seconds made absolute around the source second near."""
    runs = runs_of(frame_seconds(decode(path)))
    return [r._replace(second=unwrap(r.second, near)) for r in runs]


def source_span(run):
    """Where a run lies in source time, and whether that is known (it meets a neighbour second)."""
    duration = run.file_end - run.file_start
    if run.from_previous:
        return run.second, run.second + min(duration, 1.0), True
    if run.to_next:
        return run.second + 1 - min(duration, 1.0), run.second + 1, True
    return run.second, run.second + min(duration, 1.0), duration >= 0.9


def pieces_of(runs):
    """The file as pieces of contiguous source time, in file order."""
    pieces = []
    for run in runs:
        a, b, _ = source_span(run)
        if pieces and run.from_previous and abs(pieces[-1].source_end - a) < 0.2 and \
                abs(pieces[-1].file_end - run.file_start) < 0.2:
            pieces[-1] = pieces[-1]._replace(source_end=b, file_end=run.file_end)
        else:
            pieces.append(Piece(a, b, run.file_start, run.file_end))
    return pieces


def coverage(runs):
    """Seconds of the file that hold each source second."""
    held = collections.defaultdict(float)
    for run in runs:
        held[run.second] += run.file_end - run.file_start
    return held


def describe(runs):
    lines = []
    for p in pieces_of(runs):
        lines.append("  file %7.2f-%7.2f s holds source %8.2f-%8.2f s (%.2f s)" %
                     (p.file_start, p.file_end, p.source_start, p.source_end, p.source_end - p.source_start))
    if not lines:
        lines.append("  no clock tone found")
    held = coverage(runs)
    lines.append("  per source second: " + " ".join(
        "%d:%.2f" % (n, held[n]) for n in sorted(held)))
    return "\n".join(lines)


def _overlap(a, b, x, y):
    return max(0.0, min(b, y) - max(a, x))


# How late after a start or a resume, and how early before a pause or a stop, the file may begin
# and end; how much of a pause it may hold at either end; how much it may hold twice.
START_LATE = 1.5
PAUSE_EDGE = 1.0
TWICE = 0.5


def judge(runs, keys, end_early=1.0):
    """The faults of a recording against its keys: a list of (key, source second on the air) from
    ("start", ...) through pairs ("pause", ...), ("resume", ...) to ("stop", ...). Seconds of the air
    between a start or resume and the next pause or stop must be there (START_LATE after the one,
    end_early before the other); nothing of a pause beyond PAUSE_EDGE at its ends; no stretch of
    source time twice beyond TWICE; of every second or more between two keys, at least half a
    second near that time. Audio from before the start is not a fault here."""
    problems = []
    names = [k for k, _ in keys]
    if not names or names[0] != "start" or names[-1] != "stop":
        raise ValueError("a timeline runs from a start to a stop: %r" % (names,))
    spans = []   # on the air while recording
    pauses = []
    for (k1, t1), (k2, t2) in zip(keys, keys[1:]):
        if k1 in ("start", "resume"):
            spans.append((t1, t2))
        elif k1 == "pause":
            pauses.append((t1, t2))
    placed = [source_span(r) for r in runs]
    held = coverage(runs)

    for x, y in spans:
        want_from, want_to = x + START_LATE, y - end_early
        if want_to <= want_from:
            continue
        covered = sorted((max(a, want_from), min(b, want_to)) for a, b, _ in placed if b > want_from and a < want_to)
        cursor = want_from
        missing = []
        for a, b in covered:
            if a > cursor + 0.1:
                missing.append((cursor, a))
            cursor = max(cursor, b)
        if want_to > cursor + 0.1:
            missing.append((cursor, want_to))
        for a, b in missing:
            problems.append("missing: source %.2f-%.2f s (%.2f s) of the air between the keys at %.2f and %.2f s" %
                            (a, b, b - a, x, y))
        for n in range(int(-(-want_from // 1)), int(want_to // 1)):
            if 0 < held.get(n, 0.0) < 0.5 and not any(a <= n < b for a, b in missing):
                problems.append("missing: most of source second %d (%.2f s of it)" % (n, held.get(n, 0.0)))

    for x, y in spans:
        # Even a part too short for the bounds above holds the audio of its time on the air.
        if y - x >= 1.0:
            kept = sum(_overlap(a, b, x - PAUSE_EDGE, y + PAUSE_EDGE) for a, b, _ in placed)
            if kept < 0.5:
                problems.append("dropped: %.2f s of the air between the keys at %.2f and %.2f s" % (kept, x, y))

    for p, q in pauses:
        inside = sum(_overlap(a, b, p + PAUSE_EDGE, q - PAUSE_EDGE) for a, b, _ in placed)
        if inside > 0.2:
            problems.append("paused audio: %.2f s of source %.2f-%.2f s, inside the pause %.2f-%.2f s" %
                            (inside, p + PAUSE_EDGE, q - PAUSE_EDGE, p, q))

    stretch = []
    for n in sorted(held) + [None]:
        excess = held[n] - 1.0 if n is not None else 0.0
        if n is not None and excess > 0.05 and (not stretch or stretch[-1][0] == n - 1):
            stretch.append((n, excess))
            continue
        if stretch and sum(e for _, e in stretch) > TWICE:
            problems.append("twice: %.2f s of source seconds %d-%d are in the file more than once" %
                            (sum(e for _, e in stretch), stretch[0][0], stretch[-1][0]))
        stretch = [(n, excess)] if n is not None and excess > 0.05 else []

    file_order = [a for a, _, known in placed if known]
    for before, after in zip(file_order, file_order[1:]):
        if after < before - 1.0:
            problems.append("out of order: source %.2f s follows %.2f s" % (after, before))
    return problems

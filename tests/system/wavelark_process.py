"""Starts a copy of the installed program under its own Xvfb display and watches it.

When a test of a copy fails, closing the copy prints what the program wrote (its standard output and
error until its window silences them, and every sanitizer report, which goes to files of its own) and
the speech log.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

# Failures and errors of every test of this process, counted as the runner records them, so that a
# copy can tell at its close whether a test failed while it ran.
_failures = [0]


def _counting(record):
    def counted(self, test, *args):
        if record.__name__ != "addSubTest" or args[-1] is not None:
            _failures[0] += 1
        return record(self, test, *args)
    return counted


for _name in ("addError", "addFailure", "addSubTest"):
    setattr(unittest.TestResult, _name, _counting(getattr(unittest.TestResult, _name)))


class VirtualDisplay:
    """An Xvfb of its own. It never resets: an X server resets when its last client leaves (an xdotool
    call), refuses connections meanwhile, and a program that connects then ends at once (Qt's xcb
    plugin aborts when it cannot connect)."""

    def __init__(self, log):
        self.log = log
        read_end, write_end = os.pipe()
        with open(log, "ab") as output:
            self.process = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                 "-noreset"],
                pass_fds=(write_end,), stdout=output, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            self.name = ":" + reader.readline().strip()

    def status(self):
        code = self.process.poll()
        return "running" if code is None else "ended with status %d" % code

    def close(self):
        self.process.kill()
        self.process.wait()


class InstalledCopy:
    """A private copy of the install root, with the recording NVDA stand-in in its program folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="wavelark-system-")
        self.root = os.path.join(self.dir, "root")
        shutil.copytree(os.environ["WAVELARK_INSTALL_ROOT"], self.root, symlinks=True)
        self.app = os.path.join(self.root, "App")
        shutil.copy(os.environ["WAVELARK_NVDA_RECORDER"], os.path.join(self.app, "nvdaControllerClient64.so"))
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.home)
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")
        self.runtime = os.path.join(self.dir, "runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.speech_log = os.path.join(self.dir, "speech.log")
        self.output = os.path.join(self.dir, "output.log")
        self.display = VirtualDisplay(os.path.join(self.dir, "xvfb.log"))
        self.process = None
        self.failures_at_start = _failures[0]

    def environment(self, extra=None):
        env = dict(os.environ)
        env.update({
            "DISPLAY": self.display.name,
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "DBUS_SESSION_BUS_ADDRESS": "disabled:",
            "NVDA_STANDIN_LOG": self.speech_log,
            "QT_QPA_PLATFORM": "xcb",
            # libmpv plays to the null ALSA output of .asoundrc; SDL's own output would spin on it,
            # a core at 100 % for the whole run: the interface sounds go to SDL's silent driver.
            "SDL_AUDIODRIVER": "dummy",
        })
        env.pop("NVDA_STANDIN_DOWN", None)
        # Under AddressSanitizer: the X11 plugins that Qt unloads at exit leave leak reports without
        # symbols, which no suppression can name. Leaks are checked by the in-process tests.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        # The window points standard error at the null device; sanitizer reports go to files.
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
            env[name] = env.get(name, "") + ":log_path=" + os.path.join(self.dir, "sanitizer")
        env.update(extra or {})
        return env

    def start(self, args=(), env=None):
        with open(self.output, "ab") as output:
            self.process = subprocess.Popen(
                [os.path.join(self.app, "Wavelark"), *args], cwd=self.root, env=self.environment(env),
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        return self.process

    def program_output(self):
        """What every start of this copy wrote, then its sanitizer reports."""
        parts = []
        if os.path.exists(self.output):
            with open(self.output, encoding="utf-8", errors="replace") as f:
                parts.append(f.read())
        for report in sorted(glob.glob(os.path.join(self.dir, "sanitizer.*"))):
            with open(report, encoding="utf-8", errors="replace") as f:
                parts.append("-- %s\n%s" % (os.path.basename(report), f.read()))
        return "\n".join(parts)

    def report(self):
        """Prints the program's output, its exit status and the speech log, for a failed test."""
        status = self.process.poll() if self.process is not None else None
        lines = ["== program output (exit status %r)" % (status,), self.program_output(),
                 "== virtual display %s (Xvfb %s)" % (self.display.name, self.display.status())]
        if os.path.exists(self.display.log):
            with open(self.display.log, encoding="utf-8", errors="replace") as f:
                lines.append(f.read())
        lines.append("== speech log")
        if os.path.exists(self.speech_log):
            with open(self.speech_log, encoding="utf-8", errors="replace") as f:
                lines.append(f.read())
        print("\n".join(lines), file=sys.stderr, flush=True)

    def xdotool(self, *args):
        result = subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": self.display.name},
                                capture_output=True, text=True, timeout=30)
        return result.returncode, result.stdout.strip()

    def visible_window(self):
        """The id of the program's visible main window, or None."""
        rc, out = self.xdotool("search", "--onlyvisible", "--name", "^Wavelark$")
        return out.splitlines()[0] if rc == 0 and out else None

    def spoken(self):
        if not os.path.exists(self.speech_log):
            return []
        with open(self.speech_log, encoding="utf-8") as f:
            return [line[len("speakText "):] for line in f.read().splitlines() if line.startswith("speakText ")]

    def wait_for(self, predicate, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            if self.process is not None and self.process.poll() is not None:
                return predicate()
            time.sleep(0.1)
        return predicate()

    def close_window(self, window):
        self.xdotool("windowfocus", "--sync", window)
        self.xdotool("key", "--window", window, "alt+F4")

    def close(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
        if _failures[0] > self.failures_at_start:
            self.report()
        self.display.close()
        shutil.rmtree(self.dir, ignore_errors=True)

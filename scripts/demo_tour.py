#!/usr/bin/env python3
"""A short tour of the installed player on a virtual screen: presses its main keys and prints,
for each key, what the program said.

The program speaks through the recording NVDA controller client put in its program folder, which
writes one line per call to a log; the tour reads that log, so every text it prints is one the
program really spoke. It waits for speech to settle after each key, not for any text it expects.

Usage: demo_tour.py INSTALL_ROOT RECORDER WORK_FOLDER
  INSTALL_ROOT  the installed copy (App/Wavelark inside); it is copied, not changed
  RECORDER      the recording controller client (nvdaControllerClient64.so)
  WORK_FOLDER   made afresh for the tour's copy, home folder and speech log
Ends with the program's exit status.
"""
import os
import shutil
import subprocess
import sys
import time

# (what to press, the command that key stands for). Keys in xdotool's names; "type:" types text.
# What each press does depends on where the tree is: the tour prints what the program said.
TOUR = [
    ("Down", "next item"),
    ("Down", "next item"),
    ("Return", "activate the item (enter a folder, play a station)"),
    ("Return", "activate the item"),
    ("F6", "volume up"),
    ("F5", "volume down"),
    ("F1", "pause or resume"),
    ("F1", "pause or resume"),
    ("F3", "add the playing station to favorites"),
    ("BackSpace", "up one level"),
    ("F2", "favorites on or off"),
    ("Down", "next item"),
    ("F2", "favorites on or off"),
    # Backwards from the tree: the search box's clear button, then its field.
    ("shift+Tab shift+Tab", "to the search field"),
    ("type:jazz", "type a search"),
    ("Return", "count the results, activate the first"),
    ("shift+Tab", "to the clear button"),
    ("space", "clear the search"),
    ("alt+F4", "close the program"),
]

QUIET_SECONDS = 1.5  # speech has settled when the log stays still this long
LONGEST_WAIT = 15.0


class Speech:
    """The texts in the recording stand-in's log, taken in the order they were spoken."""

    def __init__(self, log):
        self.log = log
        self.seen = 0

    def lines(self):
        try:
            with open(self.log, encoding="utf-8", errors="replace") as f:
                return [line[len("speakText "):] for line in f.read().splitlines() if line.startswith("speakText ")]
        except FileNotFoundError:
            return []

    def settle(self, process, first_wait=LONGEST_WAIT):
        """Waits until something new was spoken and then nothing for a while; returns the new texts."""
        start = time.monotonic()
        count = len(self.lines())
        changed = start
        while time.monotonic() - start < first_wait and process.poll() is None:
            time.sleep(0.1)
            now = len(self.lines())
            if now != count:
                count, changed = now, time.monotonic()
            elif count > self.seen and time.monotonic() - changed >= QUIET_SECONDS:
                break
        new = self.lines()[self.seen:]
        self.seen += len(new)
        return new


def start_display():
    # -noreset: an X server resets when its last client leaves (an xdotool call) and refuses
    # connections meanwhile; a program that connects then cannot start.
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                             "-noreset"],
                            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as reader:
        return xvfb, ":" + reader.readline().strip()


def xdotool(display, *args):
    return subprocess.run(["xdotool", *args], env={**os.environ, "DISPLAY": display},
                          capture_output=True, text=True, timeout=30)


def main_window(display):
    result = xdotool(display, "search", "--onlyvisible", "--name", "^Wavelark$")
    lines = result.stdout.split()
    return lines[0] if result.returncode == 0 and lines else None


def press(display, window, key):
    xdotool(display, "windowfocus", "--sync", window)
    if key.startswith("type:"):
        xdotool(display, "type", "--delay", "80", key[len("type:"):])
    else:
        xdotool(display, "key", "--delay", "100", *key.split())


def show(key, doing, texts):
    print("%-20s %s" % (key, doing))
    for text in texts or ["(nothing spoken)"]:
        print("%20s   %s" % ("", text))
    sys.stdout.flush()


def main(argv):
    if len(argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    install_root, recorder, work = (os.path.abspath(a) for a in argv[1:])
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "root")
    shutil.copytree(install_root, root, symlinks=True)
    shutil.copy(recorder, os.path.join(root, "App", "nvdaControllerClient64.so"))
    home = os.path.join(work, "home")
    runtime = os.path.join(work, "runtime")
    os.makedirs(home)
    os.makedirs(runtime, mode=0o700)
    log = os.path.join(work, "speech.log")

    xvfb, display = start_display()
    env = dict(os.environ)
    env.update({"DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "NVDA_STANDIN_LOG": log,
                "XDG_RUNTIME_DIR": runtime, "DBUS_SESSION_BUS_ADDRESS": "disabled:", "HOME": home})
    env.pop("NVDA_STANDIN_DOWN", None)
    # Nothing is heard on a virtual screen: libmpv plays to a null output, which every machine has,
    # and the interface sounds to SDL's silent driver (SDL's own output spins on the null device).
    env["SDL_AUDIODRIVER"] = "dummy"
    with open(os.path.join(home, ".asoundrc"), "w") as f:
        f.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n")

    print("Tour of the player on a virtual screen; each key with what the program said.")
    program = subprocess.Popen([os.path.join(root, "App", "Wavelark")], cwd=root, env=env,
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    speech = Speech(log)
    try:
        window = None
        deadline = time.monotonic() + 60
        while window is None and time.monotonic() < deadline and program.poll() is None:
            time.sleep(0.2)
            window = main_window(display)
        if window is None:
            print("The main window did not appear.")
        else:
            show("(start)", "the program starts", speech.settle(program))
            # The tree is empty until the first crawl has ended; Down answers once it is there.
            key, doing = TOUR[0]
            texts = []
            deadline = time.monotonic() + 60
            while not texts and time.monotonic() < deadline and program.poll() is None:
                press(display, window, key)
                texts = speech.settle(program, first_wait=2.0)
            show(key, doing, texts)
            for key, doing in TOUR[1:]:
                if program.poll() is not None:
                    break
                press(display, window, key)
                show(key, doing, speech.settle(program, first_wait=5.0 if key != "alt+F4" else 2.0))
        try:
            status = program.wait(timeout=60)
        except subprocess.TimeoutExpired:
            print("The program did not end after alt+F4; stopping it.")
            program.kill()
            status = program.wait()
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        xvfb.kill()
        xvfb.wait()
    print("Program exit status: %d" % status)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv))

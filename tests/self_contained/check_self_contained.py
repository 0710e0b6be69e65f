#!/usr/bin/env python3
"""Fails when a file of the checkout names a path outside it.

A clone of the project alone must build and pass its tests, so no build, script or test file may
reach beside the checkout (a folder next to it, an absolute path of the machine it was written
on). Two kinds of reference are looked for:
  * relative paths that climb with "..": resolved against the file's folder, and against the checkout
    when they start from a variable that stands for it (PROJECT_SOURCE_DIR, $(dirname "$0") ...);
  * absolute paths that exist on this machine, lie outside the checkout and outside the system's own
    folders (/usr, /etc, /tmp ...).

Usage: check_self_contained.py [ROOT]   (ROOT defaults to the checkout holding this script)
"""
import os
import re
import subprocess
import sys

# Variables that name the checkout or a folder of it, as the build and the scripts write them.
ROOT_VARIABLES = ("${PROJECT_SOURCE_DIR}", "${CMAKE_SOURCE_DIR}", "${Wavelark_SOURCE_DIR}", "$root", "${root}")
FILE_DIR_VARIABLES = ('${CMAKE_CURRENT_SOURCE_DIR}', '${CMAKE_CURRENT_LIST_DIR}', '$(dirname "$0")',
                      "$(dirname $0)", '$(dirname "${BASH_SOURCE[0]}")', '"$(dirname "$0")"', "os.path.dirname(__file__)",
                      "os.path.dirname(os.path.abspath(__file__))")

# The system's own top-level folders: naming these is using the machine, not reaching beside the checkout.
SYSTEM_TOPS = {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32", "dev", "proc", "sys", "tmp",
               "var", "run", "opt", "boot", "srv", "mnt", "media"}

TEXT_SUFFIXES = (".txt", ".cmake", ".sh", ".py", ".cpp", ".h", ".hpp", ".c", ".in", ".md", ".json", ".supp",
                 ".qrc", ".conf", ".ini", ".yml", ".yaml")
TEXT_NAMES = ("CMakeLists.txt", "run", "Makefile")

SEPARATORS = re.compile(r"[\s\"'()<>;,`=\\]+")
ROOT_MARK, FILE_MARK = "\x01", "\x02"


def tracked_files(root):
    """The checkout's files: git's list when it is a repository, else a walk without build folders."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True).stdout
        return [name for name in out.decode("utf-8", "replace").split("\0") if name]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith("build") and d != ".git"]
            names += [os.path.relpath(os.path.join(folder, f), root) for f in files]
        return names


def is_text(name):
    base = os.path.basename(name)
    return base in TEXT_NAMES or base.endswith(TEXT_SUFFIXES)


def inside(root, path):
    root = os.path.realpath(root)
    path = os.path.realpath(path)
    return path == root or path.startswith(root + os.sep)


def path_references(line):
    """(base, path) for each path in the line that climbs with ".." or is absolute.

    base is "root" for a path hung on a variable naming the checkout, "file" for one relative to the
    file's folder, "absolute" for an absolute path."""
    for variable in ROOT_VARIABLES:
        line = line.replace(variable, ROOT_MARK)
    for variable in sorted(FILE_DIR_VARIABLES, key=len, reverse=True):
        line = line.replace(variable, FILE_MARK)
    found = []
    for token in SEPARATORS.split(line):
        if "://" in token or not token:
            continue
        if token[0] in (ROOT_MARK, FILE_MARK):
            base, path = ("root" if token[0] == ROOT_MARK else "file"), token[1:].lstrip("/")
        elif token.startswith("/"):
            base, path = "absolute", token
        elif token.startswith("$") or token.startswith("~"):
            continue  # some other variable: where it points is not known here
        else:
            base, path = "file", token
        segments = path.split("/")
        if base == "absolute":
            # "/.." after a closing quote continues a path built in code, it is not the root folder.
            if re.fullmatch(r"/[A-Za-z0-9_+-][A-Za-z0-9_.+-]*(/[A-Za-z0-9_.+-]*)*", path):
                found.append((base, path))
        elif ".." in segments:
            found.append((base, path))
    return found


def outside_fault(root, folder, base, path, system_tops):
    """The outside path a reference names, or None when it stays inside or is not a path of this machine."""
    if base == "absolute":
        # Only a path that exists here can be one the file really reaches for; "/server/db/" in a test
        # is a URL path.
        path = os.path.normpath(path)
        if path.split("/")[1] in system_tops or inside(root, path) or not os.path.exists(path):
            return None
        return path
    if base == "root":
        path = os.path.normpath(os.path.join(root, path))
        return None if inside(root, path) else path
    from_file = os.path.normpath(os.path.join(folder, path))
    if not inside(root, from_file):
        return from_file
    # A script run from the checkout reads a bare relative path against it; "../" alone is not a
    # reference to a place (tests write it as a link), so only a named path that exists counts.
    from_root = os.path.normpath(os.path.join(root, path))
    if inside(root, from_root) or os.path.realpath(root).startswith(os.path.realpath(from_root) + os.sep):
        return None
    return from_root if os.path.exists(from_root) else None


def faults_in(root, name, text, system_tops=SYSTEM_TOPS):
    faults = []
    folder = os.path.dirname(os.path.join(root, name))
    for number, line in enumerate(text.splitlines(), 1):
        for base, path in path_references(line):
            outside = outside_fault(root, folder, base, path, system_tops)
            if outside:
                faults.append("%s:%d: names %s, outside the checkout" % (name, number, outside))
    return faults


def check(root, system_tops=SYSTEM_TOPS):
    faults = []
    for name in tracked_files(root):
        path = os.path.join(root, name)
        if not is_text(name) or not os.path.isfile(path):
            continue
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        faults += faults_in(root, name, text, system_tops)
    return faults


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        print("%d reference(s) outside %s" % (len(faults), root))
        return 1
    print("no file names a path outside %s" % root)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

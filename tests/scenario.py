"""Runs a scenario in a fresh interpreter against its own copy of the module.

tav.version initialises once per process, so every import-time scenario gets
a new interpreter process and a new package directory: a copy of the built
shared object beside a chosen _version.txt.  A scenario is a function of an
importable module of this folder (or of reliability/), named
"MODULE.FUNCTION"; run() passes it keyword parameters as JSON and returns
what it returned (tests/child.py, the child's side, prints it as one JSON
line; child.emit() reports on the way).
"""
import functools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

# The shared object under test and the interpreter that loads it are settings,
# so that the same suite runs against other builds and under emulation.
MODULE = os.environ.get("TAV_MODULE", "")
PYTHON = os.environ.get("TAV_PYTHON", "/usr/bin/python3.11")
# An emulated debug interpreter runs some hundred times slower than a native
# one: its legs scale every scenario's time limit by this factor.
TIMEOUT_SCALE = float(os.environ.get("TAV_TIMEOUT_SCALE", "1"))

# This folder: the scripts import the tests' vocabulary (and helpers) from it.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))

# The child's side: imports the scenario's module from these folders and
# calls it (tests/child.py).
RELIABILITY_DIR = os.path.join(TESTS_DIR, "reliability")


def child_code(root):
    """The -c program of a scenario's interpreter run from package root `root`."""
    return ("import sys; sys.path[:0] = %r; import child; child.main()"
            % [root, TESTS_DIR, RELIABILITY_DIR])


MARKER = "@@TAV@@"


# Other interpreters of this machine that the module under test may be loaded
# into, as "VERSION=COMMAND" words ("3.12=/usr/bin/python3.12 ...").
# Whether the object under test is a free-threaded build's (its file name
# carries the ABI's "t": version.cpython-313t-x86_64-linux-gnu.so).
FREE_THREADED = re.search(r"\.cpython-\d+t[a-z]*-", os.path.basename(MODULE)) is not None
# For a free-threaded object: the build with the GIL of its own version.
GIL_BUILD_PYTHON = os.environ.get("TAV_GIL_BUILD_PYTHON", "")
# For an object with the GIL: the free-threaded build of its kind (release
# or debug).
FREE_THREADED_PYTHON = os.environ.get("TAV_FREE_THREADED_PYTHON", "")
# Every (VERSION, COMMAND) pair in order; OTHER_PYTHONS keeps the last
# command of each version.
OTHER_BUILDS = [tuple(word.split("=", 1)) for word in os.environ.get("TAV_OTHER_PYTHONS", "").split()]
OTHER_PYTHONS = dict(OTHER_BUILDS)


def python_version(python=None):
    """The "MAJOR.MINOR" of an interpreter (default: the one under test)."""
    return _python_version(python or PYTHON)


def python_version_info(python=None):
    """python_version as a tuple of numbers, (3, 13)."""
    return tuple(int(part) for part in python_version(python).split("."))


@functools.lru_cache(maxsize=None)
def _python_version(python):
    out = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


@functools.lru_cache(maxsize=None)
def python_machine(python):
    """platform.machine() as the given interpreter sees it (emulated or not)."""
    out = subprocess.run([python, "-c", "import platform; print(platform.machine())"],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


@functools.lru_cache(maxsize=None)
def module_suffix(python=None):
    """The extension suffix that the given interpreter imports."""
    out = subprocess.run(
        [python or PYTHON, "-c",
         "import importlib.machinery as m; print(m.EXTENSION_SUFFIXES[0])"],
        check=True, capture_output=True, text=True)
    return out.stdout.strip()


_suffix_cache = {}


def make_package(root, version_text="1.2.3\n", python=None, module=None):
    """Lays out root/tav with the module and _version.txt; returns root/tav.

    version_text: str is written as UTF-8 without newline translation, bytes as
    they are, None leaves the file out.
    """
    python = python or PYTHON
    if python not in _suffix_cache:
        _suffix_cache[python] = module_suffix(python)
    pkg = Path(root) / "tav"
    pkg.mkdir(parents=True, exist_ok=True)
    (pkg / "__init__.py").write_text("")
    shutil.copy(module or MODULE, pkg / ("version" + _suffix_cache[python]))
    if version_text is not None:
        data = version_text if isinstance(version_text, bytes) else version_text.encode()
        (pkg / "_version.txt").write_bytes(data)
    return pkg


def run(name, /, *, version_text="1.2.3\n", python=None, module=None, env=None,
        args=(), setup=None, timeout=120, expect_json=True, **params):
    """Runs the scenario `name` ("MODULE.FUNCTION") with `params` in a fresh
    interpreter, with cwd and sys.path[0] at a new package root.  setup(pkg_dir)
    may change the package directory first; args go to the interpreter.

    Returns the last emitted object (the scenario's result), or, with
    expect_json False, the CompletedProcess.
    """
    with tempfile.TemporaryDirectory(prefix="tav-") as root:
        pkg = make_package(root, version_text, python=python, module=module)
        if setup is not None:
            setup(pkg)
        full_env = dict(os.environ)
        full_env.pop("PYTHONPATH", None)
        full_env["PYTHONDONTWRITEBYTECODE"] = "1"
        if env:
            full_env.update(env)
        proc = subprocess.run(
            [python or PYTHON, *args, "-c", child_code(root),
             name, json.dumps(params)],
            cwd=root, env=full_env, capture_output=True, text=True,
            timeout=timeout * TIMEOUT_SCALE)
    return last_emitted(proc) if expect_json else proc


def emitted(proc):
    """Every object that a finished script emitted, in order."""
    return [json.loads(line[len(MARKER):]) for line in proc.stdout.splitlines()
            if line.startswith(MARKER)]


def last_emitted(proc):
    """The last object that a finished script emitted; fails when there is none."""
    objects = emitted(proc)
    if not objects:
        raise AssertionError(
            "scenario emitted nothing (exit %s)\nstdout:\n%s\nstderr:\n%s"
            % (proc.returncode, proc.stdout, proc.stderr))
    return objects[-1]

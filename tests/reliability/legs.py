"""Shared by the reliability legs: where the child-side helpers live, and the
checks that a leg's interpreter can do what the leg needs."""
import functools
import os
import subprocess

import scenario

HERE = os.path.dirname(os.path.abspath(__file__))

# Put in front of a child script: makes the helpers in this directory importable.
CHILD_PATH = "import sys as _s; _s.path.insert(1, %r)\n" % HERE


def measured_paths(rounds, warm, iterations, timeout=600):
    """call_paths.measure's result for every path, by name, from one child."""
    return scenario.run(CHILD_PATH + """
import warnings
warnings.simplefilter("ignore", RuntimeWarning)
import tav.version as v
import call_paths as cp

c = cp.Context(v)
emit({p.name: cp.measure(p, c, %d, %d, %d) for p in cp.PATHS})
""" % (rounds, warm, iterations), timeout=timeout)


@functools.lru_cache(maxsize=None)
def is_debug_interpreter(python=None):
    """True when the interpreter keeps reference totals (a Py_DEBUG build)."""
    out = subprocess.run(
        [python or scenario.PYTHON, "-c", "import sys; print(hasattr(sys, 'gettotalrefcount'))"],
        check=True, capture_output=True, text=True)
    return out.stdout.strip() == "True"


def require_debug_interpreter():
    assert is_debug_interpreter(), (
        "this leg needs the debug interpreter (TAV_PYTHON=/usr/bin/python3.11-dbg and a"
        " module built against it): run scripts/test-refcount or scripts/test-nomemory")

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


# 3.11's reference total and block count come back exactly after a path that
# leaves nothing. From 3.12 the host's own figures drift by a few per thousand
# runs of even pure Python: measured under 3.13 and 3.14 debug builds, 2
# references per 1,000 calls of get_version_path's body written in Python, and
# 6 to 51 per 1,000 failed imports of a pure-Python module. A leak costs at
# least one reference or block on every run, so there a path leaves something
# behind when its last round grows by half a reference (or block) per run or
# more.
EXACT_TOTALS = scenario.python_version() == "3.11"


def growth_left(changes, runs_per_round, exact=EXACT_TOTALS):
    """Whether a count's changes since the warm-up, one per round of
    `runs_per_round` runs, show something left behind."""
    if exact:
        return any(changes)
    last_round = changes[-1] - (changes[-2] if len(changes) > 1 else 0)
    return abs(last_round) >= runs_per_round / 2

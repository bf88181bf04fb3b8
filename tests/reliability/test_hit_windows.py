"""Free-threaded builds: the windows of a hit's lock-free read, opened on
purpose. A hit checks a cache's stamp, reads the value, takes a reference and
checks again; what other threads do between two of those steps is a few
instructions wide, which threads left to chance do not find. Here gdb stops
a marked call of the debug build (-O0, so that each source line is a place
to stop) at a line of its hit found by the line's text, and makes another
thread's work happen there (hit_windows_gdb.py): in the stopped thread
itself, or by a writer thread that gdb parked in a search and now runs alone
through its store. Each call must then give what the ten Python lines give
(hit_windows_cases.py). Nothing depends on timing: every step is a stop."""
import functools
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

import hit_windows_cases as cases
import scenario

HERE = Path(__file__).resolve().parent
GDB_SCRIPT = HERE / "hit_windows_gdb.py"
# The tree the module under test was built from (its lines are found there).
SOURCE = HERE.parent.parent / "src"
EVENT = "@@GDB@@ "


@functools.lru_cache(maxsize=None)
def real_python():
    """The interpreter's own executable: TAV_PYTHON may be a wrapper script."""
    out = subprocess.run([scenario.PYTHON, "-c", "import sys; print(sys.executable)"],
                         check=True, capture_output=True, text=True)
    return out.stdout.strip()


@functools.lru_cache(maxsize=None)
def gdb_cannot_run():
    """Why gdb cannot run the interpreter here (no gdb, no ptrace), else None."""
    try:
        proc = subprocess.run(["gdb", "-nx", "-batch", "-ex", "python import gdb", "-ex", "run",
                               "--args", real_python(), "-c", "pass"],
                              capture_output=True, text=True, timeout=120)
    except FileNotFoundError:
        return "gdb is not installed (scripts/common.sh's TEST_PACKAGES has it)"
    if "exited normally" in proc.stdout:
        return None
    said = (proc.stderr.strip() or proc.stdout.strip()).splitlines()
    return "gdb cannot run the interpreter here: %s" % (said[-1] if said else proc.returncode)


@pytest.fixture(autouse=True)
def gdb_runs():
    if not scenario.FREE_THREADED:
        pytest.skip("only free-threaded builds read the caches without a lock")
    reason = gdb_cannot_run()
    if reason:
        pytest.skip(reason)


def run_under_gdb(name, plan, version_text="1.2.3\n"):
    """Runs hit_windows_cases.NAME in a fresh interpreter under gdb with the
    given plan; returns (the child's result, gdb's events)."""
    with tempfile.TemporaryDirectory(prefix="tav-") as root:
        scenario.make_package(root, version_text)
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", TAV_WINDOWS_PLAN=plan,
                   TAV_WINDOWS_SOURCE=str(SOURCE))
        env.pop("PYTHONPATH", None)
        proc = subprocess.run(
            ["gdb", "-nx", "-batch", "-x", str(GDB_SCRIPT), "--args", real_python(), "-c",
             scenario.child_code(root), "hit_windows_cases." + name, "{}"],
            cwd=root, env=env, capture_output=True, text=True,
            timeout=300 * scenario.TIMEOUT_SCALE)
    # Each event without the thread it names: "window (thread 1)" is "window".
    events = [line[len(EVENT):].split(" (thread ")[0] for line in proc.stdout.splitlines()
              if line.startswith(EVENT)]
    objects = scenario.emitted(proc)
    assert objects and events[-1:] == ["exit 0"], (
        "the child did not finish (events %s)\nstdout:\n%s\nstderr:\n%s"
        % (events, proc.stdout[-6000:], proc.stderr[-4000:]))
    return objects[-1], events


def test_a_block_freed_and_reused_before_the_reference_is_taken():
    # The reference is taken on the new object in the old one's block; the
    # second stamp check gives it back, and the call reads the new os.
    got, events = run_under_gdb("reused_block", "reused-block")
    assert events[:3] == ["marked act", "window", "act done"], events
    assert got["freed"] is True and got["reused"] is True, str(got)
    assert got["warm"] == [cases.ten_lines("/srv/a/__init__.py"),
                           cases.ten_lines("/srv/b/__init__.py")]
    assert got["got"] == got["expected"]
    assert got["after"] == got["expected after"]


def test_globals_replaced_before_a_search_reads_their_stamp():
    # The search's find in the replaced globals (their os) serves its own
    # call alone: the next call reads the new globals' os.
    got, events = run_under_gdb("replaced_globals", "replaced-globals", version_text=None)
    assert events[:3] == ["marked act", "window", "act done"], events
    assert got["replaced"] is True
    assert got["during"] in (cases.ten_lines(cases.marked("act")),
                             "stale:" + cases.ten_lines(cases.marked("act")))
    assert got["got"] == got["expected"]


@pytest.mark.parametrize("name, plan", [
    ("stamp_changed_in_window", "stamp-changed"),
    ("attribute_written_in_window", "attribute-written"),
], ids=["a global's stamp", "os.path's write count"])
def test_a_writer_stores_inside_the_hit(name, plan):
    # The writer's store lands between the hit's first check and its read
    # of the value: the hit must notice and search.
    got, events = run_under_gdb(name, plan)
    assert got.get("parked") is True, got
    assert events == ["marked park", "parked", "parked done", "marked hit", "window", "stored",
                      "released", "exit 0"], events
    assert got["fresh"] == cases.ten_lines("/srv/fresh/__init__.py")
    assert got["got"] == got["expected"]

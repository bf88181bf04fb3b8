"""Allocation failure at every point that the calls and the import reach.

For each call path, and for the import, the N-th allocation is made to fail,
for N = 0, 1, ... until the run no longer reaches the fault; once with every
allocation from the N-th on failing, once with only the N-th failing.  Every
run must leave the interpreter alive and end in the path's normal outcome or
in the host's out-of-memory error; a run without the fault right afterwards
must give the normal outcome again, and (under the debug interpreter) no
reference may be left behind.
"""
import concurrent.futures
import functools
import os

import pytest

import call_paths
import counts
import legs
import scenario

# Driven through the host's inspect module, which runs deep Python code: its
# fault points are the host's, and its attribute reads are covered by the
# "attribute reads" path.
HOST_ONLY = {"signature"}
FAULT_PATHS = [p for p in call_paths.PATHS if p.name not in HOST_ONLY]
ROUNDS = 5
# Paths on which the host may keep blocks of its own under faults: pickle's
# round trip (the host's pickling and import machinery) keeps 6 blocks per
# sweep of its fault points on 3.13 to 3.15, steadily for 600 sweeps, as much
# with a function written in Python as with the module's.  Whether the running
# host does is asked of it (host_keeps_blocks); where it does, that path's
# blocks are judged against the host's own (test_kept_blocks_are_the_hosts),
# and its references as everywhere.
HOST_BLOCK_PATHS = ("pickle",)
# The import body written in Python, for what the host does without the module.
PURE = str(legs.ROOT / "bench" / "pure")

def calls_under_faults(pure=None, only=None, build=None, kept=None):
    """The child's results for every path under faults, or for the one named
    `only`, against the given build of the module (the one under test), or,
    with `pure` (the folder of the body written in Python), against that body;
    `kept` maps a path to the blocks a round keeps of the host's own, judged
    beyond those, or to None (its rounds measure what the host keeps);
    default: what the running host keeps."""
    skip = HOST_ONLY if only is None else {p.name for p in call_paths.PATHS} - {only}
    kept = kept_blocks() if kept is None else kept
    return scenario.run("alloc_failure_cases.calls_under_faults", rounds=ROUNDS,
                        skip=sorted(skip), kept=dict(kept), pure=pure, module=build,
                        timeout=600)


@functools.lru_cache(maxsize=None)
def pure_calls_under_faults(name):
    """The results of path `name` under faults with the body written in Python:
    what the host does without the module.  Its rounds go on until one keeps
    as many blocks as the one before (and moves the references by less than
    half of one per sweep): the host's caches settle late at times, by a few
    dozen blocks in one round, in which round depending on where the heap
    lands (the size of the environment moves it), and such a round is not
    what the host keeps."""
    return calls_under_faults(PURE, only=name, kept={name: None})["paths"][name]


def blocks_per_round(got):
    return [b - a for a, b in zip(got["blocks"], got["blocks"][1:])]


def host_keeps_blocks(name):
    """Whether the running host keeps blocks of its own on path `name` under
    faults: the Python-written body's rounds, once steady, keep some, no fewer
    than half of one per sweep."""
    got = pure_calls_under_faults(name)
    kept = blocks_per_round(got)[-1]
    return kept > 0 and counts.left_behind(kept, got["sweeps"])


@functools.lru_cache(maxsize=None)
def kept_blocks():
    """The paths on which the running host keeps blocks of its own under
    faults, each with what its last round kept."""
    if not legs.is_debug_interpreter():
        return {}  # no block counts to judge
    return {name: blocks_per_round(pure_calls_under_faults(name))[-1]
            for name in HOST_BLOCK_PATHS if host_keeps_blocks(name)}


@pytest.fixture(scope="module")
def calls():
    return calls_under_faults()


@pytest.mark.parametrize("p", FAULT_PATHS, ids=[p.name for p in FAULT_PATHS])
def test_call_survives_every_fault(calls, p):
    got = calls["paths"][p.name]
    assert got["bad"] == []
    assert not any(key.endswith(" None") for key in got["kinds"])


@pytest.mark.parametrize("p", FAULT_PATHS, ids=[p.name for p in FAULT_PATHS])
def test_call_leaves_no_reference_under_faults(calls, p):
    if not calls["debug"]:
        pytest.skip("reference totals need the debug interpreter")
    got = calls["paths"][p.name]
    # The first rounds may settle something (a cache filled, a type's
    # attribute cache, pickle's import path, see counts.TYPE_CACHE_SLOTS; 3.11
    # also gives back a block or so per sweep for some rounds): the rounds went
    # on until one moved both by less than half of one per sweep
    # (counts.left_behind), which a fault of one per sweep never does.
    assert got["stopped"], (got["refs"], got["blocks"])


def test_no_reference_check_catches_a_leak_on_one_failure_path(tmp_path):
    """A build that leaks a reference where os.path.join fails, which only a
    fault or two of a sweep reach, fails the check: a sweep is the attempt."""
    if not legs.is_debug_interpreter():
        pytest.skip("reference totals need the debug interpreter")
    build = legs.build_with_leak(tmp_path, "if (!joined) Py_INCREF(PyImport_GetModuleDict());",
                                 "  if (!joined) return nullptr;\n", "src/body/path_function.cpp")
    got = calls_under_faults(only="positional", build=build)["paths"]["positional"]
    assert not got["stopped"], got


@pytest.mark.parametrize("name", HOST_BLOCK_PATHS)
def test_kept_blocks_are_the_hosts(calls, name):
    """On a path where the host keeps blocks of its own under faults, the
    module's calls keep no more than a function written in Python does: the
    last rounds differ by less than half a block per sweep."""
    if not calls["debug"]:
        pytest.skip("block counts need the debug interpreter")
    if name not in kept_blocks():
        pytest.skip("this host keeps no blocks of its own on this path: judged as every path")
    got, host = calls["paths"][name], pure_calls_under_faults(name)
    assert host["stopped"], (host["refs"], host["blocks"])
    assert not counts.left_behind(blocks_per_round(got)[-1] - blocks_per_round(host)[-1],
                                  got["sweeps"]), (got["blocks"], host["blocks"])


# Failure paths of pickling's __reduce__ that leak where an allocation fails
# (which a fault point or two of each sweep reach): one reference, or a block
# made before the allocation that failed.
REDUCE_LEAKS = {
    "reference": ("PyObject *probe = PyBytes_FromStringAndSize(nullptr, 64);\n"
                  "  if (!probe) { Py_INCREF(self); return nullptr; }\n  Py_DECREF(probe);"),
    "block": ("void *kept = PyMem_Malloc(16);\n"
              "  PyObject *probe = PyBytes_FromStringAndSize(nullptr, 64);\n"
              "  if (!probe) return nullptr;\n  Py_DECREF(probe);\n  PyMem_Free(kept);"),
}
REDUCE_RETURN = "  return Py_NewRef(as_function(self)->qualname);\n}\n\n// ---- attributes"


@pytest.mark.parametrize("leak", sorted(REDUCE_LEAKS))
def test_pickle_checks_catch_a_leak_on_one_failure_path(tmp_path, leak):
    """Beside the blocks the host keeps on pickle's round trip, a build that
    leaks one reference or one block where an allocation fails fails the check."""
    if not legs.is_debug_interpreter():
        pytest.skip("reference totals need the debug interpreter")
    build = legs.build_with_leak(tmp_path, REDUCE_LEAKS[leak], REDUCE_RETURN,
                                 "src/function/function_type.cpp")
    got = calls_under_faults(only="pickle", build=build)["paths"]["pickle"]
    assert not got["stopped"], (got["refs"], blocks_per_round(got))


def test_calls_reach_fault_points(calls):
    total = sum(r["points"] for r in calls["paths"].values())
    assert total > 5 * len(FAULT_PATHS)


# -- the import ----------------------------------------------------------------

GOOD = {"version": "7.8.9\n", "call": "/a/b/_version.txt", "held": True, "closed": True}
WORKERS = min(8, os.cpu_count() or 1)


# A fault of the host itself that ends the process under allocation failure:
# what the host prints. 3.13.5's dict.setdefault counts an entry that it had no
# memory to insert (fixed by 3.13.18); PyType_Ready fills the function type's
# dict with it, so a fault in one of those inserts during the first import
# ends the process. Pure Python shows it without the module
# (alloc_failure_cases.host_abort_shown),
# and whether the running host has it is asked of the host, not of its version.
HOST_ABORT_TEXT = "_PyDict_CheckConsistency: Assertion failed: 0 <= mp->ma_used && mp->ma_used <= usable"
# Points of the import at which the host may end the process, at most.
MAX_HOST_ABORTS = 16


@functools.lru_cache(maxsize=None)
def host_abort_shown():
    """The finished process of host_abort_shown in the interpreter under test."""
    return scenario.run("alloc_failure_cases.host_abort_shown", expect_json=False)


def host_has_abort():
    """Whether the running host ends pure Python on HOST_ABORT_TEXT."""
    proc = host_abort_shown()
    return proc.returncode < 0 and HOST_ABORT_TEXT in proc.stderr


def run_past_host_abort(name, **kwargs):
    """(whether the host ended the process on its known fault, the last object
    that the scenario `name` emitted: None when it emitted none before the
    host ended it)."""
    proc = scenario.run(name, expect_json=False, **kwargs)
    if proc.returncode < 0 and HOST_ABORT_TEXT in proc.stderr and host_has_abort():
        return True, (scenario.emitted(proc) or [None])[-1]
    return False, scenario.last_emitted(proc)


def test_the_host_abort_is_the_hosts():
    """The points skipped are those of the host's own fault: where pure Python,
    without the module, does not end on it, nothing is skipped; where it ends,
    it ends on that fault and no other."""
    proc = host_abort_shown()
    if host_has_abort():
        return
    assert scenario.last_emitted(proc) is None


def import_under_fault(n, mode):
    aborted, out = run_past_host_abort("alloc_failure_cases.import_under_fault", n=n, mode=mode,
                                       version_text="7.8.9\n", timeout=120)
    return {"host abort": True, "failed": True} if aborted else out


# What the host raises for want of memory besides MemoryError: io, opening the
# version file, cannot make its buffer's lock.
HOST_OUT_OF_MEMORY = {("RuntimeError", "can't allocate read lock")}


def import_allowed(out):
    """The faulted attempt gave success or an out-of-memory error, and the
    retry (or the attempt itself) left a working module."""
    kind = tuple(out["outcome"][:2])
    good = {k: out[k] for k in GOOD} == GOOD
    return good and (kind[0] in ("ok", "MemoryError") or kind in HOST_OUT_OF_MEMORY)


@pytest.fixture(scope="module")
def import_runs():
    """Every fault point of a fresh import, each in its own interpreter."""
    runs = {}
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        # "from" mode: once an attempt succeeds, every later N does as well.
        start = 0
        while True:
            ns = range(start, start + 4 * WORKERS)
            for n, out in zip(ns, pool.map(lambda n: import_under_fault(n, "from"), ns)):
                runs[("from", n)] = out
            if any(not runs[("from", n)]["failed"] for n in ns) or start > 20000:
                break
            start += len(ns)
        points = min(n for (mode, n), out in runs.items() if not out["failed"])
        for n, out in zip(range(points), pool.map(lambda n: import_under_fault(n, "single"),
                                                   range(points))):
            runs[("single", n)] = out
    return points, runs


def test_import_reaches_fault_points(import_runs):
    points, runs = import_runs
    assert points > 50
    # Below the count every attempt fails; from it on every attempt succeeds.
    assert all(runs[("from", n)]["failed"] for n in range(points))
    aborts = [key for key, out in runs.items() if "host abort" in out]
    assert len(aborts) <= 2 * MAX_HOST_ABORTS, aborts


@pytest.mark.parametrize("mode", ["from", "single"])
def test_import_survives_every_fault_and_retry_succeeds(import_runs, mode):
    points, runs = import_runs
    bad = [(n, out) for (m, n), out in sorted(runs.items())
           if m == mode and "host abort" not in out and not import_allowed(out)]
    assert bad == []


# Failed imports leave the host's type attribute cache fuller for some hundreds
# of attempts (see counts.TYPE_CACHE_SLOTS).  So at each fault point, rounds of
# REPEAT attempts run until one moves the references and the blocks by less
# than half of one per attempt, up or down (counts.left_behind), at most
# counts.max_rounds(REPEAT) rounds; a point still moving after them fails the
# check, and the batch stops there.
REPEAT = 30


def batch_under_faults(module=None):
    """Every fault point of the import, each attempted over and over in one
    interpreter, against the given build of the module (the one under test).

    Where the host ends the process on its own fault (HOST_ABORT_TEXT), the batch
    goes on from the next point in a new interpreter; "host aborts" lists the
    points skipped so."""
    start, aborts, unsettled, bad = 0, [], [], []
    while True:
        aborted, out = run_past_host_abort(
            "alloc_failure_cases.import_batch", host_out_of_memory=sorted(HOST_OUT_OF_MEMORY),
            repeat=REPEAT, start=start, version_text="7.8.9\n", module=module, timeout=600)
        assert out is not None, "the host ended the batch before its first point"
        unsettled += out["unsettled"]
        bad += out["bad"]
        if not aborted:
            return dict(out, unsettled=unsettled, bad=bad, **{"host aborts": aborts})
        aborts.append(out["at"])
        assert len(aborts) <= MAX_HOST_ABORTS, aborts
        start = out["at"] + 1


@pytest.fixture(scope="module")
def import_batch():
    return batch_under_faults()


def test_repeated_failed_imports_then_success(import_batch):
    assert import_batch["bad"] == []
    assert import_batch["points"] > 50
    assert (import_batch["version"], import_batch["call"]) == ("7.8.9\n", "/a/b/_version.txt")


def test_failed_imports_under_faults_leave_no_reference(import_batch):
    if not import_batch["debug"]:
        pytest.skip("reference totals need the debug interpreter")
    # [N, [references, blocks] gained in each round] of a point whose growth
    # did not stop.
    assert import_batch["unsettled"] == []


# -- the check against deliberate faults -----------------------------------------

@pytest.mark.parametrize("leak", sorted(legs.LEAKS))
def test_no_reference_check_catches_a_leak_per_failed_import(tmp_path, leak):
    """A build that leaks, or releases one reference too many, at every failed
    import fails the check."""
    if not legs.is_debug_interpreter():
        pytest.skip("reference totals need the debug interpreter")
    batch = batch_under_faults(legs.build_with_leak(tmp_path, legs.LEAKS[leak]))
    # The batch stops at the first point that reaches the fault.
    assert len(batch["unsettled"]) == 1

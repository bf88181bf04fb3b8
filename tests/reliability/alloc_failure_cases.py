"""The child side of test_alloc_failure.py: the call paths and the import under
injected allocation failure (faults.py), each a scenario."""
import array
import gc
import importlib.util
import itertools
import sys
import warnings

import call_cases
import call_paths
import counts
import faults


def calls_under_faults(rounds, skip, kept, pure=None):
    """Every path but those in `skip` under faults: {"debug", "paths": {name:
    its fault points, sweeps, outcome kinds, bad outcomes, whether its rounds
    stopped moving the counts, and each round's references and blocks}}.

    kept: the blocks a round keeps of the host's own on a path, judged beyond
    those, or None: the rounds measure what the host keeps (and go on until
    they keep it steadily, see path_under_faults).  pure: a folder whose
    tav_pure.version (the body written in Python) stands in for the module.
    """
    warnings.simplefilter("ignore", RuntimeWarning)
    if pure is None:
        import tav.version as v
    else:
        sys.path.insert(0, pure)
        import tav_pure.version as v
    debug = hasattr(sys, "gettotalrefcount")
    # The calls run through an os.path of built-ins (see call_cases.C_PATH).
    v.os = call_cases.C_OS
    c = faults.ArmingContext(v)
    results = {}
    for p in call_paths.PATHS:
        if p.name not in skip:
            results[p.name] = path_under_faults(p, c, rounds, kept.get(p.name, 0), debug)
    return {"debug": debug, "paths": results}


def path_under_faults(p, c, rounds, host_blocks, debug):
    kinds, bad = {}, []

    def record(name, mode, n, kind, got):
        key = "%s %s" % (mode, kind)
        kinds[key] = kinds.get(key, 0) + 1
        if kind is None and len(bad) < 5:
            bad.append([mode, n, repr(got)])

    # The attempt that a fault repeats in is a sweep: every fault point of the
    # path once in each mode (a fault on one point's failure path shows once
    # a sweep).  A round is counts.MIN_RUNS sweeps.
    points = faults.drive_path(p, c, record)
    sweeps = counts.MIN_RUNS
    most = max(rounds, counts.max_rounds(sweeps))
    marks = array.array("q", bytes(8 * 2 * (most + 1)))

    def moved(r, count):
        """What round r moved a count by: 0 the references, 1 the blocks."""
        return marks[2 * r + count] - marks[2 * r + count - 2]

    def still(r):
        if not debug or counts.left_behind(moved(r, 0), sweeps):
            return not debug
        if host_blocks is None:
            # Measuring the host's own blocks: its caches settle by a few dozen
            # blocks in a round now and then, late ones too (where the heap
            # lands decides when), so the round that measures is one that
            # keeps as many as the round before it.
            return r >= 2 and not counts.left_behind(moved(r, 1) - moved(r - 1, 1), sweeps)
        return not counts.left_behind(moved(r, 1) - host_blocks, sweeps)

    def stopped(r):
        # Two still rounds in a row: the host gives back blocks of its own in
        # a round now and then (3.11 some dozens), which alone would hide a
        # leak of one block a sweep in that round.
        return still(r) and still(r - 1)

    # `rounds` rounds, then more until two in a row move the references by less
    # than half of one per sweep (counts.left_behind), and the blocks as well
    # beyond what the host keeps (or, measuring that, by as many as the round
    # before).
    r = 0
    while True:
        for _ in itertools.repeat(None, sweeps if r else 0):
            faults.drive_path(p, c, record)
        gc.collect()
        if debug:
            marks[2 * r] = sys.gettotalrefcount()
            marks[2 * r + 1] = sys.getallocatedblocks()
        if r >= rounds and (r == most or stopped(r)):
            break
        r += 1
    return {"points": points, "sweeps": sweeps, "kinds": kinds, "bad": bad, "stopped": stopped(r),
            "refs": [marks[2 * i] - marks[0] for i in range(1, r + 1)],
            "blocks": [marks[2 * i + 1] - marks[1] for i in range(1, r + 1)]}


def import_under_fault(n, mode):
    """One import with the n-th allocation failing ("single") or every one from
    it on ("from"), then, if it failed, the retry without the fault."""
    import tav  # noqa: F401  (the package, imported before any attempt)
    spec = importlib.util.find_spec("tav.version")
    got, module = faults.import_attempt(spec, n, 0 if mode == "from" else n + 1)
    out = {"outcome": list(got), "failed": module is None}
    if module is None:
        import tav.version as module
    return dict(out, version=module.__version__, call=module.get_version_path("/a/b/c"),
                held=sys.modules["tav.version"] is module, closed=module.f.closed)


def host_abort_shown():
    """dict.setdefault under allocation failure, in pure Python: the host fault
    that test_alloc_failure.HOST_ABORT_TEXT names ends the process here, where
    the host has it."""
    import _testcapi
    d = {str(i): i for i in range(5)}  # full: a new key needs more room
    _testcapi.set_nomemory(0, 0)
    try:
        d.setdefault("new", 1)
    except MemoryError:
        pass
    finally:
        _testcapi.remove_mem_hooks()
    from child import emit
    emit(None)


def import_batch(host_out_of_memory, repeat, start):
    """Every fault point of the import from `start` on, each attempted over and
    over: the points, those whose growth did not stop, the bad outcomes, and
    the module's version and a call once an attempt succeeds.  Emits where it
    got to before each point, should the host end the process there."""
    from child import emit
    import tav  # noqa: F401  (the package, imported before any attempt)
    host_out_of_memory = {tuple(k) for k in host_out_of_memory}
    settle, max_rounds = 5, counts.max_rounds(repeat)
    debug = hasattr(sys, "gettotalrefcount")
    spec = importlib.util.find_spec("tav.version")
    # The counts go into arrays made beforehand: keeping them allocates nothing.
    marks = array.array("q", bytes(8 * 4))
    growth = array.array("q", bytes(8 * 2 * max_rounds))

    def attempts(n, count):
        """count failed imports at fault point n; the module once one succeeds."""
        for _ in itertools.repeat(None, count):
            got, module = faults.import_attempt(spec, n, 0)
            if module is not None:
                return module
        return None

    def stopped(r):
        """Round r moved the references and the blocks by less than half of one
        per attempt (counts.left_behind)."""
        return not (counts.left_behind(growth[2 * r], repeat)
                    or counts.left_behind(growth[2 * r + 1], repeat))

    def rounds_at(n):
        """Rounds of `repeat` failed imports at n until the growth stops, at most
        max_rounds: how many ran, or the module once an attempt succeeds."""
        gc.collect()
        marks[0], marks[1] = sys.gettotalrefcount(), sys.getallocatedblocks()
        for r in range(max_rounds):
            module = attempts(n, repeat)
            if module is not None:
                return module
            gc.collect()
            marks[2], marks[3] = sys.gettotalrefcount(), sys.getallocatedblocks()
            growth[2 * r], growth[2 * r + 1] = marks[2] - marks[0], marks[3] - marks[1]
            marks[0], marks[1] = marks[2], marks[3]
            if stopped(r):
                return r + 1
        return max_rounds

    unsettled, bad = [], []
    n = start
    while True:
        # Where the batch got to, should the host end the process at n.
        emit({"at": n, "unsettled": unsettled, "bad": bad})
        got, module = faults.import_attempt(spec, n, 0)
        if module is not None:
            break
        if got[0] != "MemoryError" and tuple(got[:2]) not in host_out_of_memory:
            bad.append([n, repr(got)])
        # A few attempts at n settle what the failed attempts leave behind (the
        # module's state keeps the last attempt's objects until the next one
        # replaces them, traceback code objects are made once per line).
        module = attempts(n, settle)
        if module is None and debug:
            ran = rounds_at(n)
            if not isinstance(ran, int):
                module = ran
            elif not stopped(ran - 1):
                unsettled.append([n, [[growth[2 * r], growth[2 * r + 1]] for r in range(ran)]])
                break
        if module is not None:
            break
        n += 1
    return {"debug": debug, "points": n, "unsettled": unsettled, "bad": bad,
            "version": module and module.__version__,
            "call": module and module.get_version_path("/a/b/c")}

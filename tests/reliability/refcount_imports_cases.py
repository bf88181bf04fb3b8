"""The child side of test_refcount_imports.py: each kind of failed import of
import_kinds.py attempted over and over in one debug interpreter, then the
retry with everything repaired, and the kinds that need the module imported."""
import array
import gc
import itertools
import sys

import import_kinds as ik


def measure(k, c, rounds, warm, iterations):
    """Kind k attempted `warm` times, then `rounds` rounds of `iterations`
    times (scaled by the kind's scale), and more rounds while the last one
    moved a count by half of one per attempt or more (counts.left_behind), up
    to counts.max_rounds: the host's caches may still be settling (the
    free-threaded debug build's counts move by some dozen in a round of the
    huge file's 20 attempts, then settle); a leak never settles.  Gives its
    first outcome, what it must be, an outcome that differed (or None), the
    attempts of a round, and each round's change of the reference total and
    of the allocated blocks since the warm-up."""
    import counts
    k.setup(c)
    try:
        first = k.attempt(c)
        per_round = max(1, int(iterations * k.scale))
        most = max(rounds, counts.max_rounds(per_round))
        marks = array.array("q", bytes(8 * 2 * (most + 1)))
        changed = None

        def settled(r):
            return not any(counts.left_behind(marks[2 * r + i] - marks[2 * (r - 1) + i], per_round)
                           for i in (0, 1))

        r = 0
        while True:
            count = per_round if r else max(1, int(warm * k.scale))
            for _ in itertools.repeat(None, count):
                if k.attempt(c) != first:
                    changed = repr(k.attempt(c))
            gc.collect()
            marks[2 * r] = sys.gettotalrefcount()
            marks[2 * r + 1] = sys.getallocatedblocks()
            if r >= most or (r >= rounds and settled(r)):
                break
            r += 1
        return {
            "outcome": first, "expect": k.expect(c), "changed": changed,
            "attempts": per_round,
            "refs": [marks[2 * i] - marks[0] for i in range(1, r + 1)],
            "blocks": [marks[2 * i + 1] - marks[1] for i in range(1, r + 1)]}
    finally:
        c.restore()


def measured(rounds, warm, iterations, only=None):
    """Scenario: {"kinds": measure's result by kind name} for every kind, or
    for those named in `only` alone; with every kind, also what the retry gave
    ("final") and what it must give."""
    c = ik.Context()
    results = {k.name: measure(k, c, rounds, warm, iterations)
               for k in ik.KINDS if only is None or k.name in only}
    if only is not None:
        return {"kinds": results}
    c.spare = c.create(c.spec())
    sys.modules.pop("tav.version", None)
    import tav.version as v
    final = {"version": v.__version__, "path": v.version_file_path, "closed": v.f.closed,
             "call": v.get_version_path("/x/y")}
    for k in ik.AFTER_SUCCESS:
        results[k.name] = measure(k, c, rounds, warm, iterations)
    return {"kinds": results, "final": final, "expected_version": c.version_bytes.decode(),
            "expected_path": c.version_file}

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
    times (scaled by the kind's scale): its first outcome, what it must be, an
    outcome that differed (or None), and each round's change of the reference
    total and of the allocated blocks since the warm-up."""
    k.setup(c)
    try:
        first = k.attempt(c)
        marks = array.array("q", bytes(8 * 2 * (rounds + 1)))
        changed = None
        for r in range(rounds + 1):
            count = max(1, int((iterations if r else warm) * k.scale))
            for _ in itertools.repeat(None, count):
                if k.attempt(c) != first:
                    changed = repr(k.attempt(c))
            gc.collect()
            marks[2 * r] = sys.gettotalrefcount()
            marks[2 * r + 1] = sys.getallocatedblocks()
        return {
            "outcome": first, "expect": k.expect(c), "changed": changed,
            "attempts": sum(max(1, int(iterations * k.scale)) for r in range(rounds)),
            "refs": [marks[2 * r] - marks[0] for r in range(1, rounds + 1)],
            "blocks": [marks[2 * r + 1] - marks[1] for r in range(1, rounds + 1)]}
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

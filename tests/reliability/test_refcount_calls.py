"""Every call and failure path of get_version_path and its function object,
driven many times in one debug interpreter: the reference total and the count
of allocated blocks come back to where they were."""
import pytest

import call_paths
import legs
import scenario

WARM = 200
ROUNDS = 3
ITERATIONS = 1000

SCRIPT = legs.CHILD_PATH + """
import array, gc, itertools, sys, warnings
warnings.simplefilter("ignore", RuntimeWarning)
import tav.version as v
import call_paths as cp

ROUNDS, WARM, ITERATIONS = %d, %d, %d
c = cp.Context(v)
results = {}
for p in cp.PATHS:
    first = cp.drive(p, c)
    marks = array.array("q", bytes(8 * 2 * (ROUNDS + 1)))
    changed = None
    for r in range(ROUNDS + 1):
        # repeat(): no loop counter whose int object would show up in the counts.
        for _ in itertools.repeat(None, ITERATIONS if r else WARM):
            if cp.drive(p, c) != first:
                changed = repr(cp.drive(p, c))
        gc.collect()
        marks[2 * r] = sys.gettotalrefcount()
        marks[2 * r + 1] = sys.getallocatedblocks()
    results[p.name] = {
        "outcome": first, "changed": changed,
        "refs": [marks[2 * r] - marks[0] for r in range(1, ROUNDS + 1)],
        "blocks": [marks[2 * r + 1] - marks[1] for r in range(1, ROUNDS + 1)]}
emit(results)
""" % (ROUNDS, WARM, ITERATIONS)


def plain(obj):
    """obj as it comes back through JSON (tuples become lists)."""
    return [plain(x) for x in obj] if isinstance(obj, (list, tuple)) else obj


@pytest.fixture(scope="module")
def results():
    legs.require_debug_interpreter()
    return scenario.run(SCRIPT, timeout=600)


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_outcome(results, p):
    got = results[p.name]
    assert got["outcome"] == plain(p.expect)
    assert got["changed"] is None


# pickle's round trip goes through the host's import and pickling machinery,
# whose dict tables may settle once, by some dozens of blocks, after the
# warm-up (it depends on the hash seed). A leak shows as growth from round to
# round; a one-time settle does not.
SETTLING_ONCE = {"pickle"}


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_no_reference_or_block_left(results, p):
    got = results[p.name]
    assert got["refs"] == [0] * ROUNDS
    if p.name in SETTLING_ONCE:
        assert got["blocks"] == [got["blocks"][0]] * ROUNDS and got["blocks"][0] < 200
    else:
        assert got["blocks"] == [0] * ROUNDS

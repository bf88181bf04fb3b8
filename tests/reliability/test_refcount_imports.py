"""Failed imports of tav.version, retried over and over in one debug
interpreter: each attempt ends with its own exception and traceback entries,
and the reference total and allocated blocks come back to where they were.
The last retry, with everything repaired, succeeds; re-imports after that are
checked the same way."""
import pytest

import import_kinds
import legs
import scenario

WARM = 1000
ROUNDS = 3
ITERATIONS = 500

SCRIPT = legs.CHILD_PATH + """
import array, gc, itertools, sys
import import_kinds as ik

ROUNDS, WARM, ITERATIONS = %d, %d, %d
c = ik.Context()
results = {}


def measure(k):
    k.setup(c)
    try:
        first = k.attempt(c)
        marks = array.array("q", bytes(8 * 2 * (ROUNDS + 1)))
        changed = None
        for r in range(ROUNDS + 1):
            count = max(1, int((ITERATIONS if r else WARM) * k.scale))
            for _ in itertools.repeat(None, count):
                if k.attempt(c) != first:
                    changed = repr(k.attempt(c))
            gc.collect()
            marks[2 * r] = sys.gettotalrefcount()
            marks[2 * r + 1] = sys.getallocatedblocks()
        results[k.name] = {
            "outcome": first, "expect": k.expect(c), "changed": changed,
            "attempts": sum(max(1, int(ITERATIONS * k.scale)) for r in range(ROUNDS)),
            "refs": [marks[2 * r] - marks[0] for r in range(1, ROUNDS + 1)],
            "blocks": [marks[2 * r + 1] - marks[1] for r in range(1, ROUNDS + 1)]}
    finally:
        c.restore()


for k in ik.KINDS:
    measure(k)
c.spare = c.create(c.spec())
sys.modules.pop("tav.version", None)
import tav.version as v
final = {"version": v.__version__, "path": v.version_file_path, "closed": v.f.closed,
         "call": v.get_version_path("/x/y")}
for k in ik.AFTER_SUCCESS:
    measure(k)
emit({"kinds": results, "final": final, "expected_version": c.version_bytes.decode(),
      "expected_path": c.version_file})
""" % (ROUNDS, WARM, ITERATIONS)

KIND_NAMES = [k.name for k in import_kinds.KINDS + import_kinds.AFTER_SUCCESS]


def plain(obj):
    return [plain(x) for x in obj] if isinstance(obj, (list, tuple)) else obj


@pytest.fixture(scope="module")
def results():
    legs.require_debug_interpreter()
    # UTF-8 mode: the undecodable cases must not depend on the machine's locale.
    return scenario.run(SCRIPT, version_text="4.5.6\n", env={"PYTHONUTF8": "1"}, timeout=600)


@pytest.mark.parametrize("name", KIND_NAMES)
def test_outcome(results, name):
    got = results["kinds"][name]
    assert got["outcome"] == plain(got["expect"])
    assert got["changed"] is None


# Blocks: the host's import machinery and its type attribute cache keep
# filling for thousands of attempts (up to about a third of a block per
# attempt, see faults.py), while a leak on the path costs a block or more on
# every attempt: the last round must grow by less than half a block per
# attempt (legs.growth_left).

@pytest.mark.parametrize("name", KIND_NAMES)
def test_no_reference_left(results, name):
    got = results["kinds"][name]
    assert not legs.growth_left(got["refs"], got["attempts"] // ROUNDS), got["refs"]


@pytest.mark.parametrize("name", KIND_NAMES)
def test_no_block_left(results, name):
    got = results["kinds"][name]
    # Re-import included: the host replaces the state block of the module
    # that creation hands back, and the module frees the old one first.
    assert not legs.growth_left(got["blocks"], got["attempts"] // ROUNDS, exact=False), got["blocks"]


def test_retry_after_failed_imports_succeeds(results):
    assert results["final"] == {
        "version": "4.5.6\n", "path": results["expected_path"], "closed": True,
        "call": "/x/_version.txt"}

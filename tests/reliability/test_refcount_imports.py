"""Failed imports of tav.version, retried over and over in one debug
interpreter: each attempt ends with its own exception and traceback entries,
and the reference total and allocated blocks come back to where they were.
The last retry, with everything repaired, succeeds; re-imports after that are
checked the same way."""
import pytest

import counts
import import_kinds
import legs
import scenario

WARM = 1000
ROUNDS = 3
ITERATIONS = 500

def measured(only=None, module=None):
    """The child's results for every kind, or for the kinds named in `only`
    alone, against the given build of the module (the one under test)."""
    # UTF-8 mode: the undecodable cases must not depend on the machine's locale.
    return scenario.run("refcount_imports_cases.measured", rounds=ROUNDS, warm=WARM,
                        iterations=ITERATIONS, only=only, version_text="4.5.6\n",
                        env={"PYTHONUTF8": "1"}, module=module, timeout=600)


KIND_NAMES = [k.name for k in import_kinds.KINDS + import_kinds.AFTER_SUCCESS]


def plain(obj):
    return [plain(x) for x in obj] if isinstance(obj, (list, tuple)) else obj


@pytest.fixture(scope="module")
def results():
    legs.require_debug_interpreter()
    return measured()


@pytest.mark.parametrize("name", KIND_NAMES)
def test_outcome(results, name):
    got = results["kinds"][name]
    assert got["outcome"] == plain(got["expect"])
    assert got["changed"] is None


# The host's import machinery and its type attribute cache keep filling for
# thousands of attempts, and its caches now and then let go of something,
# while a fault on the path moves a count by one or more on every attempt:
# the child runs rounds until the last one moves each by less than half of
# one per attempt (counts.last_round_left), which a fault never reaches.

def left(got, column):
    return counts.last_round_left(got[column], got["attempts"])


@pytest.mark.parametrize("name", KIND_NAMES)
def test_no_reference_left(results, name):
    got = results["kinds"][name]
    assert not left(got, "refs"), got["refs"]


@pytest.mark.parametrize("name", KIND_NAMES)
def test_no_block_left(results, name):
    got = results["kinds"][name]
    # Re-import included: the host replaces the state block of the module
    # that creation hands back, and the module frees the old one first.
    assert not left(got, "blocks"), got["blocks"]


@pytest.mark.parametrize("changes, verdict", [
    ([0, 0, -2], False),  # 3.11, 500 failed imports: a host cache let go of something
    ([500, 1000, 1500], True),
    ([-500, -1000, -1500], True),
])
def test_rule_decides_by_the_change_per_attempt(changes, verdict):
    assert left({"refs": changes, "attempts": 500}, "refs") is verdict


# A kind that gets as far as module_exec's failure branch.
FAULT_KIND = "missing version file"


@pytest.mark.parametrize("leak", sorted(legs.LEAKS))
def test_no_reference_check_catches_a_fault_per_failed_import(tmp_path, leak):
    """A build that leaks, or releases one reference too many, at every failed
    import fails the check."""
    legs.require_debug_interpreter()
    got = measured([FAULT_KIND], legs.build_with_leak(tmp_path, legs.LEAKS[leak]))["kinds"]
    assert left(got[FAULT_KIND], "refs"), got


def test_retry_after_failed_imports_succeeds(results):
    assert results["final"] == {
        "version": "4.5.6\n", "path": results["expected_path"], "closed": True,
        "call": "/x/_version.txt"}

"""Every call and failure path of get_version_path and its function object,
driven many times in one debug interpreter: the reference total, the count of
allocated blocks and the counts of the objects each path names come back to
where they were."""
import pytest

import call_paths
import counts
import legs

WARM = 200
ROUNDS = 3
ITERATIONS = 1000


@pytest.fixture(scope="module")
def results():
    legs.require_debug_interpreter()
    return legs.measured_paths(ROUNDS, WARM, ITERATIONS)


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_outcome(results, p):
    got = results[p.name]
    assert got["outcome"] == call_paths.plain(p.expect)
    assert got["changed"] is None


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_no_reference_or_block_left(results, p):
    got = results[p.name]
    assert not counts.last_round_left(got["refs"], ITERATIONS), got["refs"]
    assert call_paths.kept(p, got, ITERATIONS) == {}

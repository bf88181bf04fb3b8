"""Every way into get_version_path and its function object releases what it
took: the reliability legs' table of paths (tests/reliability/call_paths.py),
each driven many times in one interpreter of the suite's own kind, leaves the
reference counts of the objects it names, and the count of allocated blocks,
where they were after a warm-up."""
import pytest

import call_paths
import legs

WARM = 100
ROUNDS = 2
ITERATIONS = 200


@pytest.fixture(scope="module")
def results():
    return legs.measured_paths(ROUNDS, WARM, ITERATIONS)


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_path_releases_what_it_took(results, p):
    got = results[p.name]
    assert got["outcome"] == call_paths.plain(p.expect)
    assert got["changed"] is None
    assert call_paths.kept(p, got, ITERATIONS) == {}

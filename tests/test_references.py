"""Every way into get_version_path and its function object releases what it
took: the repeated cases of tests/call_cases.py, each driven many times in one
interpreter of the suite's own kind, leave the reference counts of the objects
they name and the count of allocated blocks where they were after a warm-up,
and in a debug interpreter the reference total as well (the reference leg runs
this test there with longer rounds: tests/reliability/test_refcount_calls.py)."""
import collections

import pytest

import call_cases
import call_paths
import scenario

Rounds = collections.namedtuple("Rounds", "warm rounds iterations")
ROUNDS = {"suite": Rounds(warm=100, rounds=2, iterations=200),
          "reference leg": Rounds(warm=200, rounds=3, iterations=1000)}


@pytest.fixture(scope="module")
def rounds():
    return ROUNDS["suite"]


@pytest.fixture(scope="module")
def results(rounds):
    """call_paths.measure's result for every path, by name, from one child."""
    return scenario.run("call_paths.measured", rounds=rounds.rounds, warm=rounds.warm,
                        iterations=rounds.iterations, timeout=600)


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_path_releases_what_it_took(results, rounds, p):
    got = results[p.name]
    assert got["outcome"] == call_cases.plain(p.expect)
    assert got["changed"] is None
    assert call_paths.kept(p, got, rounds.iterations) == {}

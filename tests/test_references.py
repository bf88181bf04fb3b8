"""Every way into get_version_path and its function object releases what it
took: the repeated cases of tests/call_cases.py, each driven many times in one
interpreter of the suite's own kind, leave the reference counts of the objects
they name, the count of allocated blocks and (in a debug interpreter, the
reference leg's: tests/reliability/test_refcount_calls.py) the reference total
where they were after a warm-up."""
import collections

import pytest

import call_cases
import call_paths
import legs

Rounds = collections.namedtuple("Rounds", "warm rounds iterations")
# A debug interpreter counts every reference: it is given longer rounds.
ROUNDS = {False: Rounds(warm=100, rounds=2, iterations=200),
          True: Rounds(warm=200, rounds=3, iterations=1000)}


@pytest.fixture(scope="module")
def rounds():
    return ROUNDS[legs.is_debug_interpreter()]


@pytest.fixture(scope="module")
def results(rounds):
    return legs.measured_paths(rounds.rounds, rounds.warm, rounds.iterations)


@pytest.mark.parametrize("p", call_paths.PATHS, ids=call_paths.NAMES)
def test_path_releases_what_it_took(results, rounds, p):
    got = results[p.name]
    assert got["outcome"] == call_cases.plain(p.expect)
    assert got["changed"] is None
    assert call_paths.kept(p, got, rounds.iterations) == {}

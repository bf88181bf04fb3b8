"""get_version_path called from several threads while another thread rebinds
and deletes os in the module's globals and puts one into builtins: the
interpreter survives and every call gives one of the results that some state
of os allows, or the one exception that its arguments demand."""
import os

import pytest

import concurrent_calls
import scenario

CALLS_PER_THREAD = 100000
DEADLINE_SECONDS = 60
# Threads per caller (scripts/test-threads gives free-threaded builds more).
COPIES = int(os.environ.get("TAV_THREAD_COPIES", "1"))

@pytest.fixture(scope="module")
def result():
    return scenario.run("concurrent_calls.scenario", calls=CALLS_PER_THREAD,
                        deadline=DEADLINE_SECONDS, copies=COPIES, timeout=DEADLINE_SECONDS + 120)


def test_every_thread_ran_and_os_changed(result):
    assert sorted(result["report"]) == sorted(concurrent_calls.CALLERS)
    assert all(sum(r["counts"].values()) > 0 for r in result["report"].values())
    assert result["changes"] > 0


@pytest.mark.parametrize("name", concurrent_calls.CALLERS)
def test_each_result_is_one_that_os_allows(result, name):
    got = result["report"][name]
    assert got["unexpected"] == []
    assert "unexpected" not in got["counts"]


def test_module_works_afterwards(result):
    assert result["after"] == concurrent_calls.cp.RESULT

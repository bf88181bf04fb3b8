"""Free-threaded builds: the module keeps the GIL off, and without it many
threads call get_version_path (positional, keyword, failing) while others
rebind os, os.path and other module globals with fresh objects; first calls
race each other; attribute stores race reads; a failed import's function is
called while imports run again (stress_cases.py). Every result
is one that some state allows, nothing that a rebinding made outlives it,
and under ThreadSanitizer (scripts/test-threads 3.13t) no race is reported."""
import os

import pytest

import scenario
import stress_cases as cases

SECONDS = 4
THREADS_PER_CALLER = 2
MUTATORS = 3
FIRST_CALLERS = 16

pytestmark = pytest.mark.skipif(not scenario.FREE_THREADED,
                                reason="the stress is for free-threaded builds")

@pytest.fixture(scope="module")
def result():
    # Warnings as errors: loading a module that needs the GIL would warn.
    return scenario.run("stress_cases.scenario", first_callers=FIRST_CALLERS,
                        threads_per_caller=THREADS_PER_CALLER, mutators=MUTATORS,
                        seconds=SECONDS, timeout=(2 * SECONDS + 120) * scenario.TIMEOUT_SCALE,
                        env={"PYTHONWARNINGS": "error"})


def test_the_gil_stays_off(result):
    assert result["gil_after_import"] is False
    assert result["calls"]["gil"] is False


def test_first_imports_racing_each_other_share_one_module(result):
    assert result["imports"] == {"modules": 1, "imports": FIRST_CALLERS, "failures": []}


@pytest.mark.parametrize("name", cases.CALLERS)
def test_first_calls_racing_each_other(result, name):
    expect = cases.CALLERS[name][1]
    assert result["first"]["kinds"][name] == (
        [cases.cp.RESULT] if expect == "path" else ["expected"])


def test_first_failing_calls_racing_each_other_keep_one_message(result):
    assert result["first"]["one message"] == {name: True for name in cases.KEPT_MESSAGES}


@pytest.mark.parametrize("name", cases.CALLERS)
def test_each_result_is_one_that_some_state_allows(result, name):
    got = result["calls"]["report"][name]
    assert got["unexpected"] == []
    assert sum(got["counts"].values()) > 0


def test_rebindings_ran_and_nothing_they_made_outlives_them(result):
    calls = result["calls"]
    assert all(n > 0 for n in calls["changes"])
    # Fresh os objects served calls at times (their dirname gives "fresh").
    assert calls["report"]["positional"]["counts"].get(cases.FRESH_PATH, 0) + sum(
        calls["report"][n]["counts"].get(cases.FRESH_PATH, 0) for n in cases.CALLERS) > 0
    assert calls["alive"] == 0
    assert calls["after"] == cases.cp.RESULT


def test_attribute_stores_racing_reads(result):
    got = result["attributes"]
    assert got["failures"] == []
    assert got["last"] == {name: True for name in cases.STORES}
    assert got["repr"] == "<compiled_function get_version_path"
    assert got["call"] == cases.cp.RESULT


# Attributes whose stores, from many threads at once, have crashed the host
# when unguarded (a member read takes its value without the object's lock).
RACED_ATTRIBUTES = ["__module__"]


@pytest.mark.parametrize("attribute", RACED_ATTRIBUTES)
def test_many_stores_into_one_attribute_racing_reads(attribute):
    got = scenario.run("stress_cases.run_attribute_race", attribute=attribute, storers=4,
                       readers=12, seconds=SECONDS,
                       timeout=(SECONDS + 120) * scenario.TIMEOUT_SCALE,
                       env={"PYTHONWARNINGS": "error"})
    assert got["failures"] == []
    assert got["last"] == {attribute: True}
    assert got["call"] == cases.cp.RESULT


def test_a_globals_search_lets_other_threads_store_while_keys_compare():
    # Before the search compared keys without the dict's lock, the store
    # waited for the comparison, which waited for the store, until it gave up.
    got = scenario.run("stress_cases.run_search_while_a_key_waits_for_a_store",
                       limit=20 * scenario.TIMEOUT_SCALE,
                       timeout=(20 + 120) * scenario.TIMEOUT_SCALE)
    assert got == {"gave up": False, "call": cases.cp.RESULT, "after": cases.cp.RESULT}


# The caches borrow what they keep, on every build: a rebound os or os.path
# is let go of at once, as the host's own access lets go of it.
@pytest.mark.parametrize("rebinding", cases.REBINDINGS)
def test_a_rebound_object_is_let_go_at_once(rebinding):
    got = scenario.run("stress_cases.run_rebound_object_let_go", rebinding=rebinding,
                       timeout=120 * scenario.TIMEOUT_SCALE)
    assert got == {"call": cases.cp.RESULT, "alive after rebinding": False,
                   "alive after the next call": False, "after": cases.cp.RESULT}


@pytest.fixture(scope="module")
def failed_imports():
    # No version file: every import fails once get_version_path is bound.
    return scenario.run("stress_cases.run_failed_imports_while_calling", version_text=None,
                        threads_per_caller=THREADS_PER_CALLER, seconds=SECONDS,
                        timeout=(SECONDS + 120) * scenario.TIMEOUT_SCALE,
                        env={"PYTHONWARNINGS": "error"})


@pytest.mark.parametrize("name", cases.CALLERS)
def test_a_failed_imports_function_while_imports_run_again(failed_imports, name):
    assert failed_imports["attempts"] > 0 and failed_imports["gil"] is False
    for caller in failed_imports["report"][name]:
        assert caller["unexpected"] == []
        assert sum(caller["counts"].values()) > 0


# The import machinery's own functions re-create the imported module on many
# threads at once: each gets the one module back, and the host's state block
# that the module frees meanwhile is freed once (the allocators would tell
# otherwise). Not under ThreadSanitizer: there the host's own reads and writes
# of that block (exec_builtin_or_dynamic, PyModule_ExecDef) race each other.
@pytest.mark.skipif(os.environ.get("TAV_LEG", "").endswith(" tsan"),
                    reason="the host's own accesses to a module's state block race here")
def test_recreations_racing_each_other_share_one_module():
    result = scenario.run("stress_cases.run_recreations", threads=8, rounds=200,
                          timeout=120 * scenario.TIMEOUT_SCALE, env={"PYTHONWARNINGS": "error"})
    assert result == {"modules": [True], "exec results": [0], "call": "/a/_version.txt",
                      "gil": False}

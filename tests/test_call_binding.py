"""get_version_path: its results, the binding of its one argument, the type
test, the body's result test and the module-level name look-up of `os`.

The module can only be imported in a fresh interpreter, so the cases of each
table run together in one scenario and the tests assert on their results."""
import json
import os
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import binding_cases as bc
import call_cases
import scenario
from call_cases import ok, plain


def run_table(table, **kwargs):
    """The steps of binding_cases.TABLES[table], in one fresh interpreter;
    {step name: outcome}."""
    return scenario.run("binding_cases.run_table", table=table, **kwargs)


def step_params(table):
    """Parametrisation by the steps of a table: their names and what each must give."""
    return pytest.mark.parametrize("name, expected", [(n, plain(e)) for n, _, e in table],
                                   ids=[n for n, _, _ in table])


# ---------------------------------------------------------------------------
# Calls: results, binding, keyword names, native callers, the type test.

# The table of cases (tests/call_cases.py), each case run once, in order.

@pytest.fixture(scope="module")
def calls():
    return scenario.run("call_cases.outcomes")


@pytest.mark.parametrize("p", call_cases.CASES, ids=call_cases.NAMES)
def test_call(calls, p):
    assert calls[p.name] == plain(p.expect)


# ---------------------------------------------------------------------------
# The body and the look-up of `os` (binding_cases.GLOBALS): each step changes
# the module's globals or the builtins, so the steps run in this order.

@pytest.fixture(scope="module")
def globals_cases():
    return run_table("globals")


@step_params(bc.GLOBALS)
def test_body_and_lookup(globals_cases, name, expected):
    assert globals_cases[name] == expected


@step_params(bc.CACHED)
def test_what_a_call_searches(name, expected):
    assert run_table("cached")[name] == expected


# ---------------------------------------------------------------------------
# From 3.12 the caches rely on a dict watcher, and the host has a few slots
# for every extension.  With none free at the import, or with the module's
# watcher cleared (and its id perhaps given to another extension) before a
# retry, the import succeeds and every look-up stays exact: the look-up cases
# above give the same results.

@pytest.fixture(scope="module")
def watcher_slots():
    """The number of dict watcher slots free in a fresh interpreter."""
    if scenario.python_version_info() < (3, 12):
        pytest.skip("3.11 has no dict watchers: every dict carries its own version tag")
    return scenario.run("binding_cases.free_watcher_slot_count")


# Each row: the free slots the row leaves after the import, from the free
# slots of a fresh interpreter.
SLOTS_LEFT = {
    "a failed import before a retry": lambda free: free - 1,  # the retry keeps the watcher
    "every slot taken": lambda free: 0,
    "one slot left": lambda free: 0,  # the module takes it
    "watcher cleared before a retry": lambda free: free - 1,
    "watcher cleared and its id given away before a retry": lambda free: free - 2,
}


@pytest.fixture(scope="module", params=list(SLOTS_LEFT))
def watcher_row(request, watcher_slots):
    row = request.param
    outcomes = run_table("globals", watcher_row=row, row_facts=True,
                         version_text=None if "retry" in row else "1.2.3\n")
    return row, outcomes


def test_import_with_dict_watcher_slots_short(watcher_row, watcher_slots):
    row, outcomes = watcher_row
    assert outcomes["imported"] == plain(ok("1.2.3\n"))
    assert outcomes["slots left"] == plain(ok(SLOTS_LEFT[row](watcher_slots)))


@step_params(bc.GLOBALS)
def test_lookup_with_dict_watcher_slots_short(watcher_row, name, expected):
    assert watcher_row[1][name] == expected


# The module's watcher cleared by someone else while the module runs
# (binding_cases.CLEARED_WHILE_RUNNING).
def test_watcher_cleared_while_the_module_runs(watcher_slots):
    outcomes = run_table("cleared while running",
                         watcher_row="watcher cleared while the module runs")
    assert outcomes == {n: plain(e) for n, _, e in bc.CLEARED_WHILE_RUNNING}


# The module's watcher lost while the module runs, by another party
# (binding_cases.WATCHER_LOSSES): from then on every look-up searches, and no
# call uses an os that the globals no longer hold, freed or not.
@pytest.fixture(scope="module", params=list(bc.WATCHER_LOSSES))
def lost_watcher(request, watcher_slots):
    return run_table("lost while running", watcher_row=request.param)


@step_params(bc.LOST_WHILE_RUNNING)
def test_lookup_after_the_watcher_is_lost(lost_watcher, name, expected):
    assert lost_watcher[name] == expected


# A failed import's function searches its abandoned globals for `os`, and a
# key there that hashes like "os" runs a successful import midway.  That call
# uses the os it found there; the new module's calls use their own.
def test_retry_inside_a_global_lookup_leaves_the_new_caches_stale():
    assert scenario.run("binding_cases.retry_inside_a_global_lookup", version_text=None) == {
        "old call": "OLD:a/b/_version.txt", "retried": True,
        "new calls": ["a/b/_version.txt", "a/b/_version.txt"]}


# An initialisation that runs out of memory has replaced the module's globals
# first: a failed import's function then reads those, whatever the attempt
# got to (the attempt's os is a stand-in until the body binds the real one),
# and sees them change, watched or not.
def test_failed_initialisations_leave_no_cache_current():
    seen = scenario.run("binding_cases.failed_initialisations_read_their_globals",
                        version_text=None)
    if isinstance(seen, dict):
        pytest.skip(seen["skip"])
    assert any(held == "stand-in" for held, _, _ in seen)
    reads = {"stand-in": "stand-in", "os": "/a/_version.txt"}
    assert [[held, reads[held], "second"] for held, _, _ in seen] == seen


# ---------------------------------------------------------------------------
# Lazy imports (3.15 on): a name bound by a lazy import holds a placeholder
# until a use resolves it. Both look-ups (os among the globals, path in os's
# dict) resolve it as the host's own access does, which also rebinds the name
# to what it resolved to, and never keep it unresolved; a resolution that
# fails raises the host's exception, from the body.

lazy_imports = pytest.mark.skipif(scenario.python_version_info() < (3, 15),
                                  reason="lazy imports are new in 3.15")

# The steps: binding_cases.LAZY; with every import lazy (-X lazy_imports=all),
# binding_cases.LAZY_ALL: the module's own import of os stays eager, the
# imports of Python code become lazy.

@pytest.fixture(scope="module")
def lazy_cases():
    return run_table("lazy")


@pytest.fixture(scope="module")
def lazy_all_cases():
    return run_table("lazy all", args=("-X", "lazy_imports=all"))


@lazy_imports
@step_params(bc.LAZY)
def test_lazy_imports(lazy_cases, name, expected):
    assert lazy_cases[name] == expected


@lazy_imports
@step_params(bc.LAZY_ALL)
def test_every_import_lazy(lazy_all_cases, name, expected):
    assert lazy_all_cases[name] == expected


# ---------------------------------------------------------------------------
# The property: the result is os.path's own composition, for any str.  One
# interpreter answers every example over a pipe (binding_cases.oracle), so the
# property also runs where the interpreter under test has no hypothesis of its
# own.

@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    root = tmp_path_factory.mktemp("oracle")
    scenario.make_package(root)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    proc = subprocess.Popen([scenario.PYTHON, "-c", scenario.child_code(str(root)),
                             "binding_cases.oracle", "{}"], cwd=root, env=env, text=True,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def ask(path):
        proc.stdin.write(json.dumps(path) + "\n")
        proc.stdin.flush()
        answer = proc.stdout.readline()
        assert answer, "the oracle interpreter exited (%s)" % proc.poll()
        return json.loads(answer)

    yield ask
    proc.stdin.close()
    assert proc.wait(timeout=60) == 0


PATH_PARTS = st.sampled_from(["", ".", "..", "a", "bc", "x.cfg", "\u00e9", "\u20ac", " ",
                              "\\", "~", "\x00", "\ud800", "\U0001f600"])
PATHS = st.one_of(
    st.text(),
    st.lists(PATH_PARTS, max_size=8).map("/".join),
    st.lists(st.one_of(PATH_PARTS, st.text(max_size=3)), max_size=6).map("/".join),
    st.text(alphabet="/.a", max_size=12),
)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(path=PATHS)
def test_result_is_the_normalised_sibling(oracle, path):
    got, want = oracle(path)
    assert got == want

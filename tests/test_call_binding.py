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

import call_cases
import scenario
from vocabulary import IN_BODY, NO_OS, UNRESOLVABLE, result_message


# Outcomes as they come back from a child (call_cases.outcome's, through JSON).
def ok(value):
    return call_cases.plain(call_cases.ok(value))


def error(type_name, message, entries):
    return call_cases.plain(call_cases.err(type_name, message, entries))


def run_cases(namespace, cases, watcher_row=None, **kwargs):
    """Runs the code of each case in binding_cases.<namespace>(the module), in
    one fresh interpreter; {case id: outcome}.  watcher_row: a row of
    binding_cases.WATCHER_ROWS, which prepares the dict watchers first."""
    return scenario.run("binding_cases.run_table", namespace=namespace,
                        cases=[[i, c] for i, c, _ in cases], watcher_row=watcher_row, **kwargs)


# ---------------------------------------------------------------------------
# Calls: results, binding, keyword names, native callers, the type test.

# The table of cases (tests/call_cases.py), each case run once, in order.

@pytest.fixture(scope="module")
def calls():
    return scenario.run("call_cases.outcomes")


@pytest.mark.parametrize("p", call_cases.CASES, ids=call_cases.NAMES)
def test_call(calls, p):
    assert calls[p.name] == call_cases.plain(p.expect)


# ---------------------------------------------------------------------------
# The body and the look-up of `os`: each step changes the module's globals or
# the builtins, so the cases run in this order.

GLOBALS_CASES = [
    ("normpath returns None", "m.os = fake_os(lambda p: None); result = f('/a/b')", ok(None)),
    ("normpath returns 42", "m.os = fake_os(lambda p: 42); result = f('/a/b')",
     error("TypeError", result_message("int"), IN_BODY)),
    ("normpath returns a str subclass", "m.os = fake_os(lambda p: S('x')); result = f('/a/b')",
     error("TypeError", result_message("S"), IN_BODY)),
    ("normpath result is returned itself", "m.os = fake_os(lambda p: TOKEN); result = f('/a') is TOKEN",
     ok(True)),
    ("order of the body",
     "m.os = fake_os(lambda p: p, log); result = [f('/a/b'), [list(e) for e in log]]",
     ok(["D(/a/b)+_version.txt",
         [["path"], ["path"], ["path"], ["dirname", "/a/b"],
          ["join", "D(/a/b)", "_version.txt"], ["normpath", "D(/a/b)+_version.txt"]]])),
    ("rebound to the real os", "m.os = real_os; result = f('/a/b')", ok("/a/_version.txt")),
    ("os.path is read at every call",
     "ns = types.SimpleNamespace(path=fake_os(lambda p: 'one').path); m.os = ns; "
     "first = f('/a'); ns.path = fake_os(lambda p: 'two').path; "
     "result = [first, f('/a')]; m.os = real_os",
     ok(["one", "two"])),
    ("the os module's path is read at every call",
     "first = f('/a/b'); real_path = real_os.path; "
     "real_os.path = fake_os(lambda p: 'stand-in').path; second = f('/a/b'); "
     "real_os.path = real_path; result = [first, second, f('/a/b')]",
     ok(["/a/_version.txt", "stand-in", "/a/_version.txt"])),
    ("the os module's path is looked up through its new class",
     "first = f('/a/b'); real_os.__class__ = ModuleWithPathProperty; second = f('/a/b'); "
     "real_os.__class__ = types.ModuleType; result = [first, second, f('/a/b')]",
     ok(["/a/_version.txt", "from the property", "/a/_version.txt"])),
    ("each read of os.path serves its own call",
     "m.os = numbered_os(); result = [f('/a'), f('/a')]; m.os = real_os",
     ok(["dirname3,join2,normpath1", "dirname6,join5,normpath4"])),
    ("an os module whose dict is cleared has no path",
     "mo = types.ModuleType('os_like'); mo.path = real_os.path; m.os = mo; f('/a/b'); "
     "mo.__dict__.clear(); result = f('/a/b')",
     error("AttributeError", "module has no attribute 'path'", IN_BODY)),
    # A module whose dict key for "path" is a str subclass: every read goes
    # through the host's attribute access, which may stop finding it.
    ("module with a str subclass key for path",
     "mo = types.ModuleType('os_like'); mo.__dict__[FadingKey('path')] = real_os.path; "
     "m.os = mo; result = f('/a/b')",
     ok("/a/_version.txt")),
    ("that key stops matching", "FadingKey.matches = False; result = f('/a/b')",
     error("AttributeError", "module 'os_like' has no attribute 'path'", IN_BODY)),
    ("os without path", "m.os = object(); result = f('/a')",
     error("AttributeError", "'object' object has no attribute 'path'", IN_BODY)),
    ("dirname raises",
     "m.os = types.SimpleNamespace(path=types.SimpleNamespace("
     "dirname=lambda p: 1 / 0, join=None, normpath=None)); result = f('/a')",
     error("ZeroDivisionError", "division by zero", IN_BODY)),
    ("join missing",
     "m.os = types.SimpleNamespace(path=types.SimpleNamespace("
     "dirname=lambda p: p, normpath=None)); result = f('/a')",
     error("AttributeError", "'types.SimpleNamespace' object has no attribute 'join'", IN_BODY)),
    ("rebinding during a call keeps the fetched paths",
     "m.os = types.SimpleNamespace(path=types.SimpleNamespace("
     "dirname=rebinding_dirname, join=lambda a, b: a + b, normpath=lambda p: p)); "
     "result = [f('/a'), f('/a')]",
     ok(["D_version.txt", "after rebinding"])),
    ("os deleted", "del m.os; result = f('/a')",
     error("NameError", NO_OS, IN_BODY)),
    ("os deleted again", "f('/a')", error("NameError", NO_OS, IN_BODY)),
    ("built-in os is used", "builtins.os = fake_os(lambda p: 'from builtins'); result = f('/a')",
     ok("from builtins")),
    ("built-ins are read at every call",
     "first = builtins.os; builtins.os = fake_os(lambda p: 'another built-in'); "
     "result = f('/a'); builtins.os = first",
     ok("another built-in")),
    ("global shadows the built-in", "m.os = fake_os(lambda p: 'from globals'); result = f('/a')",
     ok("from globals")),
    ("built-in again once the global is gone", "del m.os; result = f('/a')", ok("from builtins")),
    # The free list hands the first module's freed dict to the second: its
    # address then matches the site's, and the freeing must make it stale.
    ("a built-in os module replaced by one made after it was freed",
     "first = builtins.os; mo = types.ModuleType('os_one'); "
     "mo.path = fake_os(lambda p: 'one').path; builtins.os = mo; one = f('/a'); "
     "del mo; builtins.os = first; mo = types.ModuleType('os_two'); "
     "mo.path = fake_os(lambda p: 'two').path; builtins.os = mo; "
     "result = [one, f('/a')]; builtins.os = first",
     ok(["one", "two"])),
    ("built-ins look-up raising an attribute error subclass",
     "del builtins.os; builtins.__class__ = BuiltinsRaising; "
     "BuiltinsRaising.error = LookupBlocked('os'); result = f('/a')",
     error("NameError", NO_OS, IN_BODY)),
    ("built-ins look-up raising another error",
     "BuiltinsRaising.error = LookupError('os is blocked'); result = f('/a')",
     error("LookupError", "os is blocked", IN_BODY)),
    ("built-ins look-up supplying os", "builtins.__class__ = BuiltinsSupplying; result = f('/a')",
     ok("supplied")),
    ("built-ins restored",
     "builtins.__class__ = types.ModuleType; m.os = real_os; result = f('/a/b')",
     ok("/a/_version.txt")),
    ("a failing dictionary search falls back to the built-ins",
     "builtins.os = fake_os(lambda p: 'from builtins'); del m.os; "
     "key = CollidingKey('os'); m.__dict__[key] = 'k'; m.os = fake_os(lambda p: 'from globals'); "
     "key.raises = True; result = [f('/a'), f('/a')]; key.raises = False",
     ok(["from builtins", "from builtins"])),
    ("the next change of the globals searches again",
     "m.__dict__.pop(key); m.os = real_os; del builtins.os; result = f('/a/b')",
     ok("/a/_version.txt")),
]


@pytest.fixture(scope="module")
def globals_cases():
    return run_cases("globals_namespace", GLOBALS_CASES)


@pytest.mark.parametrize("case, expected", [(i, e) for i, _, e in GLOBALS_CASES],
                         ids=[i for i, _, _ in GLOBALS_CASES])
def test_body_and_lookup(globals_cases, case, expected):
    assert globals_cases[case] == expected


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
    cases = [("slots left", "slots_free()", None), ("imported", "m.__version__", None)]
    outcomes = run_cases("watchers_namespace", cases + GLOBALS_CASES, watcher_row=row,
                         version_text=None if "retry" in row else "1.2.3\n")
    return row, outcomes


def test_import_with_dict_watcher_slots_short(watcher_row, watcher_slots):
    row, outcomes = watcher_row
    assert outcomes["imported"] == ok("1.2.3\n")
    assert outcomes["slots left"] == ok(SLOTS_LEFT[row](watcher_slots))


@pytest.mark.parametrize("case, expected", [(i, e) for i, _, e in GLOBALS_CASES],
                         ids=[i for i, _, _ in GLOBALS_CASES])
def test_lookup_with_dict_watcher_slots_short(watcher_row, case, expected):
    assert watcher_row[1][case] == expected


# The module's watcher cleared by someone else while the module runs: changes
# from then on go unseen until a site searches again, which finds the watcher
# gone; from there every look-up searches.  A site searches when the os it
# reads through the built-ins is another module.
CLEARED_WHILE_RUNNING = [
    ("os deleted", "del m.os; f('/a')", error("NameError", NO_OS, IN_BODY)),
    ("a built-in os module", "builtins.os = module_with_path(lambda p: 'one'); result = f('/a')",
     ok("one")),
    ("the watcher cleared", "clear_module_watcher()", ok(None)),
    ("another built-in os module",
     "builtins.os = module_with_path(lambda p: 'two'); result = f('/a')", ok("two")),
    ("a global os again", "m.os = fake_os(lambda p: 'global'); result = f('/a')", ok("global")),
    ("a global os rebound", "m.os = fake_os(lambda p: 'rebound'); result = f('/a')", ok("rebound")),
    ("its path changed", "m.os = module_with_path(lambda p: 'three'); first = f('/a'); "
     "m.os.path = fake_os(lambda p: 'four').path; result = [first, f('/a')]",
     ok(["three", "four"])),
    ("the global os deleted", "del m.os; result = f('/a')", ok("two")),
]


def test_watcher_cleared_while_the_module_runs(watcher_slots):
    outcomes = run_cases("watchers_namespace", CLEARED_WHILE_RUNNING,
                         watcher_row="watcher cleared while the module runs")
    assert outcomes == {i: e for i, _, e in CLEARED_WHILE_RUNNING}


# A failed import's function searches its abandoned globals for `os`, and a
# key there that hashes like "os" runs a successful import midway.  That call
# uses the os it found there; the new module's calls use their own.
def test_retry_inside_a_global_lookup_leaves_the_new_sites_stale():
    assert scenario.run("binding_cases.retry_inside_a_global_lookup", version_text=None) == {
        "old call": "OLD:a/b/_version.txt", "retried": True,
        "new calls": ["a/b/_version.txt", "a/b/_version.txt"]}


# An initialisation that runs out of memory has replaced the module's globals
# first: a failed import's function then reads those, whatever the attempt
# got to (the attempt's os is a stand-in until the body binds the real one),
# and sees them change, watched or not.
def test_failed_initialisations_leave_no_site_current():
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

LAZY_CASES = [
    ("os bound by lazy import os",
     "exec('lazy import os', m.__dict__); first = type(m.__dict__['os']).__name__; "
     "result = [first, f('/a/b'), m.__dict__['os'] is real_os, f('/c/d')]",
     ok(["lazy_import", "/a/_version.txt", True, "/c/_version.txt"])),
    ("os bound by a lazy import that cannot be resolved",
     "exec('lazy import no_such_module_of_tav as os', m.__dict__); f('/a')",
     error("ModuleNotFoundError", UNRESOLVABLE, IN_BODY)),
    ("which stays unresolved", "f('/a')", error("ModuleNotFoundError", UNRESOLVABLE, IN_BODY)),
    ("an os module whose path is a lazy import",
     "import lazy_os; m.os = lazy_os; first = type(lazy_os.__dict__['path']).__name__; "
     "result = [first, f('/a/b'), lazy_os.__dict__['path'] is real_os.path, f('/c/d')]",
     ok(["lazy_import", "/a/_version.txt", True, "/c/_version.txt"])),
    ("an os module whose path cannot be resolved",
     "import lazy_os_unresolvable; m.os = lazy_os_unresolvable; f('/a')",
     error("ModuleNotFoundError", UNRESOLVABLE, IN_BODY)),
    ("whose path stays unresolved", "f('/a')", error("ModuleNotFoundError", UNRESOLVABLE, IN_BODY)),
    ("os restored", "m.os = real_os; result = f('/a/b')", ok("/a/_version.txt")),
]

# With every import lazy (-X lazy_imports=all): the module's own import of os
# stays eager; the imports of Python code become lazy.
LAZY_ALL_CASES = [
    ("the module imports", "m.__version__", ok("1.2.3\n")),
    ("import os in the globals", "exec('import os', m.__dict__); "
     "result = [type(m.__dict__['os']).__name__, f('/a/b'), m.__dict__['os'] is real_os]",
     ok(["lazy_import", "/a/_version.txt", True])),
    ("an os module's import of its path",
     "import plain_os; m.os = plain_os; "
     "result = [type(plain_os.__dict__['path']).__name__, f('/a/b'), f('/c/d')]",
     ok(["lazy_import", "/a/_version.txt", "/c/_version.txt"])),
]


@pytest.fixture(scope="module")
def lazy_cases():
    return run_cases("lazy_namespace", LAZY_CASES)


@pytest.fixture(scope="module")
def lazy_all_cases():
    return run_cases("lazy_namespace", LAZY_ALL_CASES, args=("-X", "lazy_imports=all"))


@lazy_imports
@pytest.mark.parametrize("case, expected", [(i, e) for i, _, e in LAZY_CASES],
                         ids=[i for i, _, _ in LAZY_CASES])
def test_lazy_imports(lazy_cases, case, expected):
    assert lazy_cases[case] == expected


@lazy_imports
@pytest.mark.parametrize("case, expected", [(i, e) for i, _, e in LAZY_ALL_CASES],
                         ids=[i for i, _, _ in LAZY_ALL_CASES])
def test_every_import_lazy(lazy_all_cases, case, expected):
    assert lazy_all_cases[case] == expected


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

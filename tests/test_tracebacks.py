"""Traceback entries of the module's failures: their order among the caller's
frames, their code objects (one per line and label, shared by repeated
failures) and their frames' globals."""
import pytest

import scenario
import traceback_cases
from vocabulary import (AT_DEF, AT_IMPORT_OS, AT_VERSION_PATH, AT_WITH, BINDING, IN_BINDING_F,
                        IN_BODY, IN_READLINE, LINE_DEF, LINE_IMPORT_OS, LINE_RETURN,
                        LINE_VERSION_PATH, LINE_WITH, MODULE_FILE)
from vocabulary import FUNCTION_LABEL as FN, INIT_LABEL as INIT
from vocabulary import count_message, frame_globals_read

# What every script starts with: the helpers of tests/traceback_cases.py.
HELPERS = "from traceback_cases import *\n"


def frame(label, line, code, globals_name):
    return {"code": code, "globals": globals_name, "co_name": label,
            "co_firstlineno": line, "f_lineno": line}


def caller(name):
    return ["<string>", name, None]


# The helper that catches the failure: the outermost entry of each.
FAILURE = [traceback_cases.__file__, "failure", None]


def entry(label, line):
    return [MODULE_FILE, label, line]


# ---------------------------------------------------------------------------
# Failures of calls after a successful import.

CALLS = HELPERS + """
import tav.version as m
f = m.get_version_path
name_of(dicts, m.__dict__, "dict")          # dict0: the module's dict

def no_argument():
    f()

def two_arguments():
    f("a", "b")

def wrong_type():
    f(None)

def raising_dirname(p):
    raise ValueError("from dirname")

def dirname_raises():
    f("/a")

def normpath_gives_int():
    f("/a")

def os_missing():
    f("/a")

results = {}
results["binding 1"] = failure(no_argument)
results["binding 2"] = failure(two_arguments)
results["type test"] = failure(wrong_type)
m.os = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=raising_dirname, join=None, normpath=None))
results["inner frame"] = failure(dirname_raises)
m.os = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=lambda p: p, join=lambda a, b: a, normpath=lambda p: 42))
results["result test"] = failure(normpath_gives_int)
del m.os
results["body 2"] = failure(os_missing)
results["binding 3"] = failure(no_argument)
emit(results)
"""


@pytest.fixture(scope="module")
def calls():
    return scenario.run_code(CALLS)


@pytest.mark.parametrize("case, entries, frames", [
    ("binding 1", [FAILURE, caller("no_argument"), entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code0", "dict0")]),
    ("binding 2", [FAILURE, caller("two_arguments"), entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code0", "dict0")]),
    ("type test", [FAILURE, caller("wrong_type")], []),
    ("inner frame", [FAILURE, caller("dirname_raises"), entry(FN, LINE_RETURN),
                     caller("raising_dirname")],
     [frame(FN, LINE_RETURN, "code1", "dict0")]),
    ("result test", [FAILURE, caller("normpath_gives_int"), entry(FN, LINE_RETURN)],
     [frame(FN, LINE_RETURN, "code1", "dict0")]),
    ("body 2", [FAILURE, caller("os_missing"), entry(FN, LINE_RETURN)],
     [frame(FN, LINE_RETURN, "code1", "dict0")]),
    ("binding 3", [FAILURE, caller("no_argument"), entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code0", "dict0")]),
])
def test_call_failure_entries(calls, case, entries, frames):
    # The same code name ("code0", "code1") means the very same code object.
    assert calls[case]["entries"] == entries
    assert calls[case]["frames"] == frames


# ---------------------------------------------------------------------------
# Failures of initialisation, and of calls of a function left behind by one.

INIT_FAILURES = HELPERS + """
import builtins
import tav

def attempt():
    import tav.version

def call_without_argument(g):
    g()

def call_with_path(g):
    g("/a")

results = {}
real_open = builtins.open
del builtins.open
results["no open 1"] = failure(attempt)
results["no open 2"] = failure(attempt)
builtins.open = real_open

real_os = sys.modules["os"]
sys.modules["os"] = types.SimpleNamespace()
results["os without path"] = failure(attempt)
sys.modules["os"] = real_os
abandoned = [d for k, d in dicts.items() if "get_version_path" in d][0]
g = abandoned["get_version_path"]
results["left-behind binding"] = failure(call_without_argument, g)
results["left-behind body"] = failure(call_with_path, g)

version_file = os.path.join(package_dir(), "_version.txt")
os.rename(version_file, version_file + ".away")
results["missing file 1"] = failure(attempt)
results["missing file 2"] = failure(attempt)
os.rename(version_file + ".away", version_file)

import tav.version as m
name_of(dicts, m.__dict__, "dict")
results["module dict"] = name_of(dicts, m.__dict__, "dict")
results["binding after import"] = failure(call_without_argument, m.get_version_path)
emit(results)
"""


@pytest.fixture(scope="module")
def init_failures():
    return scenario.run_code(INIT_FAILURES)


@pytest.mark.parametrize("case, entries, frames", [
    # Each failed import has its own module dict; the code object of a line
    # and label is made once.
    ("no open 1", [FAILURE, caller("attempt"), entry(INIT, LINE_IMPORT_OS)],
     [frame(INIT, LINE_IMPORT_OS, "code0", "dict0")]),
    ("no open 2", [FAILURE, caller("attempt"), entry(INIT, LINE_IMPORT_OS)],
     [frame(INIT, LINE_IMPORT_OS, "code0", "dict1")]),
    ("os without path", [FAILURE, caller("attempt"), entry(INIT, LINE_VERSION_PATH),
                         entry(FN, LINE_RETURN)],
     [frame(INIT, LINE_VERSION_PATH, "code1", "dict2"), frame(FN, LINE_RETURN, "code2", "dict2")]),
    ("left-behind binding", [FAILURE, caller("call_without_argument"),
                             entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code3", "dict2")]),
    ("left-behind body", [FAILURE, caller("call_with_path"), entry(FN, LINE_RETURN)],
     [frame(FN, LINE_RETURN, "code2", "dict2")]),
    ("missing file 1", [FAILURE, caller("attempt"), entry(INIT, LINE_WITH)],
     [frame(INIT, LINE_WITH, "code4", "dict3")]),
    ("missing file 2", [FAILURE, caller("attempt"), entry(INIT, LINE_WITH)],
     [frame(INIT, LINE_WITH, "code4", "dict4")]),
    ("binding after import", [FAILURE, caller("call_without_argument"),
                              entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code3", "dict5")]),
])
def test_init_failure_entries(init_failures, case, entries, frames):
    assert init_failures[case]["entries"] == entries
    assert init_failures[case]["frames"] == frames


def test_imported_module_dict_is_new(init_failures):
    assert init_failures["module dict"] == "dict5"


# ---------------------------------------------------------------------------
# The def line under both labels in one process.  Initialisation fails there
# only when memory runs out, so allocations are made to fail one at a time
# until one attempt fails there; failed attempts leave nothing behind.

DUAL_LABEL = HELPERS + """
try:
    import _testcapi
except ImportError as exc:
    emit({"skip": "no _testcapi in this interpreter: %s" % exc})
    raise SystemExit(0)
import _imp, importlib.machinery
import tav
spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)

def attempt_without_memory(n):
    mod = _imp.create_dynamic(spec)
    _testcapi.set_nomemory(n, n + 1)
    try:
        _imp.exec_dynamic(mod)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return trace(exc)
    _testcapi.remove_mem_hooks()
    return "initialised"

def call_without_argument(g):
    g()

results = {}
# A first failure (at the version path line, with an os lacking path) makes every object
# that the process keeps, so the allocations counted below are the attempt's.
real_os = sys.modules["os"]
sys.modules["os"] = types.SimpleNamespace()
results["warm-up"] = failure(lambda: _imp.exec_dynamic(_imp.create_dynamic(spec)))["entries"][-2:]
sys.modules["os"] = real_os
g = [d for d in dicts.values() if "get_version_path" in d][0]["get_version_path"]

if CALL_FIRST:
    results["call before"] = failure(call_without_argument, g)
for n in range(400):
    outcome = attempt_without_memory(n)
    if outcome == "initialised":
        break
    if outcome["module entries"] == pairs(AT_DEF):
        results["init at the def"] = outcome
        break
results["call after"] = failure(call_without_argument, g)
mod = _imp.create_dynamic(spec)
results["retry"] = _imp.exec_dynamic(mod)
results["call after import"] = failure(call_without_argument, mod.get_version_path)
emit(results)
"""


@pytest.mark.parametrize("call_first", [True, False], ids=["call-first", "init-first"])
def test_def_line_shows_each_label(call_first):
    results = scenario.run_code(DUAL_LABEL.replace("CALL_FIRST", repr(call_first)))
    if "skip" in results:
        pytest.skip(results["skip"])
    assert results["warm-up"] == [entry(INIT, LINE_VERSION_PATH), entry(FN, LINE_RETURN)]
    assert "init at the def" in results, "no attempt failed at the def line"
    init_def = results["init at the def"]["frames"]
    assert [(f["co_name"], f["co_firstlineno"], f["f_lineno"]) for f in init_def] == [
        (INIT, LINE_DEF, LINE_DEF)]
    calls = [results[k] for k in ("call before", "call after", "call after import") if k in results]
    for call in calls:
        assert call["entries"][-1] == entry(FN, LINE_DEF)
        assert [(f["co_name"], f["co_firstlineno"]) for f in call["frames"]] == [(FN, LINE_DEF)]
    # One code object per (line, label): the calls share theirs, which is not
    # the initialisation's.
    assert len({call["frames"][0]["code"] for call in calls}) == 1
    assert calls[0]["frames"][0]["code"] != init_def[0]["code"]
    assert results["retry"] == 0


# ---------------------------------------------------------------------------
# Running out of memory at any single allocation of an initialisation or a
# call: the module never reports failure without an exception, nor success
# with one, and the entries are among those it reports.  (The host itself
# sometimes loses an exception when an allocation fails while it unwinds, and
# then raises SystemError "error return without exception set"; that one is
# not the module's.)
#
# The host absorbs some failures itself (which ones moves with its patch
# releases), and then the initialisation succeeds although the failure was
# spent in it. An initialised module stays initialised in its process, so the
# sweep goes on from the next allocation in a new interpreter, until an
# initialisation succeeds before the failing allocation came: past its last
# allocation.

OUT_OF_MEMORY = HELPERS + """
try:
    import _testcapi
except ImportError as exc:
    emit({"skip": "no _testcapi in this interpreter: %s" % exc})
    raise SystemExit(0)
import _imp, importlib.machinery
import tav
spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)

def failure_spent():
    # With one allocation set to fail: whether it failed already (none of the
    # next thousand fails).
    try:
        for _ in range(1000):
            bytearray(64)
    except MemoryError:
        return False
    return True

def without_memory(n, thunk, probe=False):
    # Only the n-th allocation fails; the hooks go before anything else runs.
    _testcapi.set_nomemory(n, n + 1)
    try:
        value = thunk()
        spent = probe and failure_spent()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return {"type": type(exc).__name__, "message": str(exc),
                "entries": module_entries(exc)}
    _testcapi.remove_mem_hooks()
    if spent:
        return {"ok": value, "failure spent": True}
    return {"ok": value if value is None or isinstance(value, (str, int)) else "object"}

# The process keeps the function type from its first creation; a warm-up
# failure makes it, so that the sweep below reaches the module's own steps.
real_os = sys.modules["os"]
sys.modules["os"] = types.SimpleNamespace()
failure(lambda: _imp.exec_dynamic(_imp.create_dynamic(spec)))
sys.modules["os"] = real_os

outcomes = {"init": [], "calls": {}}
for n in range(SWEEP_START, 1000):
    mod = _imp.create_dynamic(spec)
    outcome = without_memory(n, lambda: _imp.exec_dynamic(mod), probe=True)
    outcomes["init"].append(outcome)
    if "failure spent" in outcome:
        emit({"init": outcomes["init"], "go on from": n + 1})
        raise SystemExit(0)
    if "ok" in outcome:
        break
f = mod.get_version_path

class S(str):
    pass

calls = {
    "positional": lambda: f("/a/b"),
    "keyword": lambda: f(py_file_path="/a/b"),
    "generic slot keyword": lambda: f.__call__(py_file_path="/a/b"),
    "no argument": lambda: f(),
    "unexpected keyword": lambda: f("/a", file="/b"),
    "type test": lambda: f(None),
    "subclass note": lambda: f(S("/a")),
}
# A debug interpreter aborts on the exception that it loses itself when an
# allocation fails while it unwinds a Python frame (len(5) shows it too), so
# calls are swept under release interpreters only.
if hasattr(sys, "gettotalrefcount"):
    outcomes["calls"] = None
else:
    for name, thunk in calls.items():
        outcomes["calls"][name] = [without_memory(n, thunk) for n in range(40)]
outcomes["afterwards"] = f("/a/b")
emit(outcomes)
"""

INIT_ENTRIES = [[], AT_IMPORT_OS, AT_DEF, AT_VERSION_PATH, AT_VERSION_PATH + BINDING,
                AT_VERSION_PATH + IN_BODY, AT_WITH, IN_BINDING_F, IN_READLINE]


@pytest.fixture(scope="module")
def out_of_memory():
    start, init = 0, []
    for _ in range(50):
        results = scenario.run_code(OUT_OF_MEMORY.replace("SWEEP_START", str(start)))
        if "skip" in results:
            pytest.skip(results["skip"])
        init += results["init"]
        if "go on from" not in results:
            return dict(results, init=init)
        start = results["go on from"]
    raise AssertionError("the host absorbed 50 failures of the initialisation: %r" % init)


# What the host raises when an extension breaks the error convention.
CONVENTION_BROKEN = ("failed without setting an exception", "returned NULL without setting",
                     "returned a result with an exception set")


def convention_broken(outcomes):
    return [o for o in outcomes if o.get("type") == "SystemError"
            and any(text in o["message"] for text in CONVENTION_BROKEN)]


def test_initialisation_out_of_memory(out_of_memory):
    outcomes = out_of_memory["init"]
    assert outcomes[-1] == {"ok": 0}, "the sweep never got to a complete initialisation"
    failures = [o for o in outcomes[:-1] if "ok" not in o]
    assert all(o == {"ok": 0, "failure spent": True} for o in outcomes[:-1] if "ok" in o)
    assert convention_broken(failures) == []
    assert [o["entries"] for o in failures if o["entries"] not in INIT_ENTRIES] == []
    # Every step of the body was reached by some failure, the readline inside
    # the with statement too (after a failure that the host absorbs).
    for step in (AT_IMPORT_OS, AT_DEF, AT_VERSION_PATH, AT_WITH):
        assert any(o["entries"][:1] == step for o in failures), step
    assert any(o["entries"] == IN_READLINE for o in failures), IN_READLINE


@pytest.mark.parametrize("call, allowed", [
    ("positional", [[], IN_BODY]),
    ("keyword", [[], BINDING, IN_BODY]),
    ("generic slot keyword", [[], BINDING, IN_BODY]),
    ("no argument", [[], BINDING]),
    ("unexpected keyword", [[], BINDING]),
    ("type test", [[]]),
    ("subclass note", [[]]),
])
def test_call_out_of_memory(out_of_memory, call, allowed):
    if out_of_memory["calls"] is None:
        pytest.skip("a debug interpreter aborts on its own lost exceptions under this sweep")
    outcomes = out_of_memory["calls"][call]
    assert convention_broken(outcomes) == []
    assert [o["entries"] for o in outcomes if "entries" in o and o["entries"] not in allowed] == []


def test_function_works_after_memory_failures(out_of_memory):
    assert out_of_memory["afterwards"] == "/a/_version.txt"


# ---------------------------------------------------------------------------
# The first entry of a process, when the table that keeps the entries' code
# objects cannot be allocated: the entry is still made, with a code object
# that is not kept, and the next call keeps its own.  Each fault point runs in
# a fresh interpreter (the table lives as long as the process), so the run
# that fails the table's allocation is the one whose entry's code is not the
# next call's.

FIRST_ENTRY = HELPERS + """
try:
    import _testcapi
except ImportError as exc:
    emit({"skip": "no _testcapi in this interpreter: %s" % exc})
    raise SystemExit(0)
import tav.version as m
f = m.get_version_path

def faulted_call(n):
    _testcapi.set_nomemory(n, n + 1)
    try:
        f()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return trace(exc)
    _testcapi.remove_mem_hooks()
    return "no failure"

emit([faulted_call(FAULT_AT), failure(f), failure(f)])
"""


def module_part(outcome):
    """Type, the module's entries and their code objects' names."""
    return outcome["type"], outcome["module entries"], [f["code"] for f in outcome["frames"]]


def test_first_entry_whose_code_cannot_be_kept():
    for n in range(300):
        outcomes = scenario.run_code(FIRST_ENTRY.replace("FAULT_AT", str(n)))
        if "skip" in outcomes:
            pytest.skip(outcomes["skip"])
        faulted, second, third = map(module_part, outcomes)
        assert second == third == ("TypeError", BINDING, [second[2][0]]), outcomes
        if faulted[0] == "TypeError" and faulted[2] != second[2]:
            break
        assert faulted[0] in ("TypeError", "MemoryError"), outcomes
        assert faulted[1] in ([], BINDING), outcomes
    else:
        pytest.fail("no fault point reached the allocation of the code objects' table")
    assert faulted[1] == BINDING


# ---------------------------------------------------------------------------
# The globals of an entry's frame are the module's, where the host's frame
# creation looks names up (vocabulary.frame_globals_read) while no exception
# is pending: a missing __name__ is no failure, and a key that collides with
# one of those names is compared as in any look-up.  When that comparison
# raises, its error stands with the failure as its context, as in the host's
# own traceback entries of C code.  Failed imports (open is replaced by one
# that changes the importing module's globals and fails) and failed calls.

ENTRY_FRAME_GLOBALS = HELPERS + """
import builtins
from entry_frame_cases import CollidingKey, plant, raised

def attempt():
    import tav.version

real_open = builtins.open

def failed_import(change):
    def changing_open(*args):
        change(sys.modules["tav.version"].__dict__)
        raise PermissionError(13, "Permission denied")
    builtins.open = changing_open
    try:
        return raised(attempt)
    finally:
        builtins.open = real_open

def failed_call(change):
    change(m.__dict__)
    return raised(m.get_version_path)

def name_deleted(namespace):
    del namespace["__name__"]

def colliding(target, raises, where):
    key = CollidingKey(target)
    def change(namespace):
        plant(namespace, key)
        key.raises, key.compared = raises, 0
    outcome = where(change)
    key.raises = False
    return outcome + [key.compared]

results = {}
for where in (failed_import, failed_call):
    if where is failed_call:
        import tav.version as m
        name = m.__name__
    results["%s, __name__ deleted" % where.__name__] = where(name_deleted)
    if where is failed_call:
        m.__dict__["__name__"] = name
    for target in ("__builtins__", "__name__"):
        for raises in (False, True):
            results["%s, %s colliding%s" % (where.__name__, target, ", raises" * raises)] = (
                colliding(target, raises, where))
            if where is failed_call:
                del m.__dict__[next(k for k in m.__dict__ if isinstance(k, CollidingKey))]
emit(results)
"""


@pytest.fixture(scope="module")
def entry_frame_globals():
    return scenario.run_code(ENTRY_FRAME_GLOBALS)


OPEN_REFUSED = ["PermissionError", "[Errno 13] Permission denied"]
NO_ARGUMENT = ["TypeError", count_message(0)]


@pytest.mark.parametrize("where, failure, entries", [
    ("failed_import", OPEN_REFUSED, AT_WITH),
    ("failed_call", NO_ARGUMENT, BINDING),
], ids=["import", "call"])
@pytest.mark.parametrize("change", [
    "__name__ deleted", "__builtins__ colliding", "__name__ colliding",
    "__builtins__ colliding, raises", "__name__ colliding, raises"])
def test_entry_frame_reads_the_globals_with_no_exception_pending(
        entry_frame_globals, where, failure, entries, change):
    got = entry_frame_globals["%s, %s" % (where, change)]
    if change == "__name__ deleted":
        assert got == failure + [entries, None]
        return
    target = change.split()[0]
    read = target in frame_globals_read(scenario.python_version_info())
    outcome, compared = got[:-1], got[-1]
    # The key is compared when the host's frame creation reads its name.
    assert (compared > 0) == read
    if read and change.endswith("raises"):
        assert outcome == ["LookupError", "compared with %r" % target, [],
                           failure + [[], None]]
    else:
        assert outcome == failure + [entries, None]

"""Traceback entries of the module's failures: their order among the caller's
frames, their code objects (one per line and label, shared by repeated
failures) and their frames' globals."""
import pytest

import scenario
import traceback_cases
from vocabulary import (AT_DEF, AT_IMPORT_OS, AT_VERSION_PATH, AT_WITH, BINDING, IN_BINDING_F,
                        IN_BODY, IN_READLINE, LINE_DEF, LINE_IMPORT_OS, LINE_RETURN,
                        LINE_VERSION_PATH, LINE_WITH)
from vocabulary import FUNCTION_LABEL as FN, INIT_LABEL as INIT
from vocabulary import count_message, frame_globals_read, raised, traceback_entry


def frame(label, line, code, globals_name):
    return {"code": code, "globals": globals_name, "co_name": label,
            "co_firstlineno": line, "f_lineno": line}


def caller(name):
    """An entry of a function of the scenario's own (in tests/traceback_cases.py)."""
    return [traceback_cases.__file__, name, None]


# The helper that catches the failure: the outermost entry of each.
FAILURE = [traceback_cases.__file__, "failure", None]


# ---------------------------------------------------------------------------
# Failures of calls after a successful import.

@pytest.fixture(scope="module")
def calls():
    return scenario.run("traceback_cases.calls")


@pytest.mark.parametrize("case, entries, frames", [
    ("binding 1", [FAILURE, caller("no_argument"), traceback_entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code0", "dict0")]),
    ("binding 2", [FAILURE, caller("two_arguments"), traceback_entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code0", "dict0")]),
    ("type test", [FAILURE, caller("wrong_type")], []),
    ("inner frame", [FAILURE, caller("dirname_raises"), traceback_entry(FN, LINE_RETURN),
                     caller("raising_dirname")],
     [frame(FN, LINE_RETURN, "code1", "dict0")]),
    ("result test", [FAILURE, caller("normpath_gives_int"), traceback_entry(FN, LINE_RETURN)],
     [frame(FN, LINE_RETURN, "code1", "dict0")]),
    ("body 2", [FAILURE, caller("os_missing"), traceback_entry(FN, LINE_RETURN)],
     [frame(FN, LINE_RETURN, "code1", "dict0")]),
    ("binding 3", [FAILURE, caller("no_argument"), traceback_entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code0", "dict0")]),
])
def test_call_failure_entries(calls, case, entries, frames):
    # The same code name ("code0", "code1") means the very same code object.
    assert calls[case]["entries"] == entries
    assert calls[case]["frames"] == frames


# ---------------------------------------------------------------------------
# Failures of initialisation, and of calls of a function left behind by one.

@pytest.fixture(scope="module")
def init_failures():
    return scenario.run("traceback_cases.init_failures")


@pytest.mark.parametrize("case, entries, frames", [
    # Each failed import has its own module dict; the code object of a line
    # and label is made once.
    ("no open 1", [FAILURE, caller("attempt"), traceback_entry(INIT, LINE_IMPORT_OS)],
     [frame(INIT, LINE_IMPORT_OS, "code0", "dict0")]),
    ("no open 2", [FAILURE, caller("attempt"), traceback_entry(INIT, LINE_IMPORT_OS)],
     [frame(INIT, LINE_IMPORT_OS, "code0", "dict1")]),
    ("os without path", [FAILURE, caller("attempt"), traceback_entry(INIT, LINE_VERSION_PATH),
                         traceback_entry(FN, LINE_RETURN)],
     [frame(INIT, LINE_VERSION_PATH, "code1", "dict2"), frame(FN, LINE_RETURN, "code2", "dict2")]),
    ("left-behind binding", [FAILURE, caller("call_without_argument"),
                             traceback_entry(FN, LINE_DEF)],
     [frame(FN, LINE_DEF, "code3", "dict2")]),
    ("left-behind body", [FAILURE, caller("call_with_path"), traceback_entry(FN, LINE_RETURN)],
     [frame(FN, LINE_RETURN, "code2", "dict2")]),
    ("missing file 1", [FAILURE, caller("attempt"), traceback_entry(INIT, LINE_WITH)],
     [frame(INIT, LINE_WITH, "code4", "dict3")]),
    ("missing file 2", [FAILURE, caller("attempt"), traceback_entry(INIT, LINE_WITH)],
     [frame(INIT, LINE_WITH, "code4", "dict4")]),
    ("binding after import", [FAILURE, caller("call_without_argument"),
                              traceback_entry(FN, LINE_DEF)],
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

@pytest.mark.parametrize("call_first", [True, False], ids=["call-first", "init-first"])
def test_def_line_shows_each_label(call_first):
    results = scenario.run("traceback_cases.def_line_labels", call_first=call_first)
    if "skip" in results:
        pytest.skip(results["skip"])
    assert results["warm-up"] == [traceback_entry(INIT, LINE_VERSION_PATH), traceback_entry(FN, LINE_RETURN)]
    assert "init at the def" in results, "no attempt failed at the def line"
    init_def = results["init at the def"]["frames"]
    assert [(f["co_name"], f["co_firstlineno"], f["f_lineno"]) for f in init_def] == [
        (INIT, LINE_DEF, LINE_DEF)]
    calls = [results[k] for k in ("call before", "call after", "call after import") if k in results]
    for call in calls:
        assert call["entries"][-1] == traceback_entry(FN, LINE_DEF)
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

INIT_ENTRIES = [[], AT_IMPORT_OS, AT_DEF, AT_VERSION_PATH, AT_VERSION_PATH + BINDING,
                AT_VERSION_PATH + IN_BODY, AT_WITH, IN_BINDING_F, IN_READLINE]


@pytest.fixture(scope="module")
def out_of_memory():
    start, init = 0, []
    for _ in range(50):
        results = scenario.run("traceback_cases.out_of_memory", start=start)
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

def module_part(outcome):
    """Type, the module's entries and their code objects' names."""
    return outcome["type"], outcome["module entries"], [f["code"] for f in outcome["frames"]]


def test_first_entry_whose_code_cannot_be_kept():
    for n in range(300):
        outcomes = scenario.run("traceback_cases.first_entry", n=n)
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

@pytest.fixture(scope="module")
def entry_frame_globals():
    return scenario.run("entry_frame_cases.globals_read")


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
        assert got == raised(*failure, entries, context=None)
        return
    target = change.split()[0]
    read = target in frame_globals_read(scenario.python_version_info())
    outcome, compared = got["outcome"], got["compared"]
    # The key is compared when the host's frame creation reads its name.
    assert (compared > 0) == read
    if read and change.endswith("raises"):
        assert outcome == raised("LookupError", "compared with %r" % target, [],
                                 context=raised(*failure, []))
    else:
        assert outcome == raised(*failure, entries, context=None)

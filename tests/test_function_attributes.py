"""get_version_path as an object: attributes, binding, repr, pickling, GC.

None of this depends on import-time state, so each scenario imports the module
once and runs a whole group of cases (tests/function_object_cases.py, whose
tables also give the ids here); the tests assert on the results.  Scenarios
that could take the process down (instantiation attempts, the object's own
destruction) run apart so that a crash there hides nothing else.
"""

import pytest

import function_object_cases as cases
import scenario
import vocabulary as V
from vocabulary import BINDING, FUNCTION_NAME, TYPE_DOTTED, count_message, type_message


def run_scenario(call):
    """Runs function_object_cases.<call>(the module) in a fresh interpreter;
    returns (CompletedProcess, emitted object or None)."""
    proc = scenario.run("function_object_cases.imported", function=call, expect_json=False)
    objects = scenario.emitted(proc)
    return proc, (objects[-1] if objects else None)


def results_of(ran):
    proc, obj = ran
    assert obj is not None, "scenario emitted nothing (exit %s)\n%s" % (
        proc.returncode, proc.stderr)
    return obj


def ok(value):
    return ["ok", value]


def failed(type_name, message, entries=()):
    """An outcome whose call raised (function_object_cases.outcome)."""
    return ["raised", V.raised(type_name, message, entries)]


# ---------------------------------------------------------------------------
# Reads on an untouched function: values, identities, code object, signature,
# binding, pickling, repr.

@pytest.fixture(scope="module")
def reads_run():
    return run_scenario("reads")


@pytest.fixture(scope="module")
def reads(reads_run):
    return results_of(reads_run)


def test_reads_no_crash(reads_run):
    proc, obj = reads_run
    assert proc.returncode == 0 and obj is not None, proc.stderr


@pytest.mark.parametrize("what", [a.name for a in cases.visited_attributes()] + ["type"])
def test_owned_objects_are_visited(reads, what):
    assert reads["referents"][0] == "ok", reads["referents"]
    assert reads["referents"][1][what] is True


@pytest.mark.parametrize("attr, expected", [(a.name, a.initial) for a in V.FUNCTION_ATTRIBUTES])
def test_attribute_value(reads, attr, expected):
    assert reads["values"][0] == "ok", reads["values"]
    assert reads["values"][1][attr] == expected


@pytest.mark.parametrize("attr", [a.name for a in V.FUNCTION_ATTRIBUTES])
def test_every_read_returns_the_kept_object(reads, attr):
    assert reads["kept"][0] == "ok", reads["kept"]
    assert reads["kept"][1][attr] is True


@pytest.mark.parametrize("alias", [a.name for a in V.ALIASES])
def test_alias_is_the_same_object(reads, alias):
    assert reads["aliases"][0] == "ok", reads["aliases"]
    assert reads["aliases"][1][alias] is True


@pytest.mark.parametrize("which", ["__name__", "__qualname__", "co_varnames", "version file name"])
def test_names_are_interned(reads, which):
    assert reads["interned"][0] == "ok", reads["interned"]
    assert reads["interned"][1][which] is True


def test_annotations_are_strings_in_order_and_one_dict(reads):
    assert reads["annotations"] == ok({
        "items": [[k, "str", v] for k, v in V.ANNOTATIONS.items()],
        "same dict": True})


def test_globals_is_the_module_dict(reads):
    assert reads["globals"] == ok({"is module dict": True, "module attribute": 42})


# What the host's tools read from the code object: traceback and inspect, the
# line tables, marshal.
@pytest.mark.parametrize("key, expected", [
    ("names", [V.MODULE_FILE, FUNCTION_NAME, FUNCTION_NAME, V.LINE_DEF, [V.PARAMETER]]),
    ("argument spec", [[V.PARAMETER], None, None, None, [], None]),
    ("kinds", [False, False, False]),
    ("code units", 18),
    ("unit lines", [V.LINE_DEF] * 3 + [V.LINE_RETURN] * 15),
    ("flags", ["CO_NEWLOCALS", "CO_OPTIMIZED"]),
    ("position lines", [V.LINE_DEF, V.LINE_RETURN]),
    ("marshal round trip", True),
])
def test_code_object(reads, key, expected):
    assert reads["code"][0] == "ok", reads["code"]
    assert reads["code"][1][key] == expected


def test_signature(reads):
    assert reads["signature"] == ok({
        "text": V.SIGNATURE,
        "parameters": [[V.PARAMETER, "POSITIONAL_OR_KEYWORD", "str", True]],
        "return": "str"})


@pytest.mark.parametrize("key, expected", [
    ("__name__", V.TYPE_NAME),
    ("__qualname__", V.TYPE_NAME),
    ("__module__", V.MODULE_NAME),
    ("repr", "<class '%s'>" % TYPE_DOTTED),
    ("method descriptor", True),
])
def test_type_names_and_flags(reads, key, expected):
    assert reads["type"][0] == "ok", reads["type"]
    assert reads["type"][1][key] == expected


@pytest.mark.parametrize("key, attr", [
    ("set x", "x"), ("set __repr__", "__repr__"), ("del __reduce__", "__reduce__"),
    ("set __name__", "__name__")])
def test_type_is_immutable(reads, key, attr):
    assert reads["type immutable"][0] == "ok", reads["type immutable"]
    assert reads["type immutable"][1][key] == failed("TypeError", V.immutable_type(attr))
    assert reads["type immutable"][1]["unchanged"] is True


def test_type_allows_subclasses(reads):
    assert reads["subclass"] == ok(True)


def test_weak_reference_and_gc_tracking(reads):
    assert reads["weakref"] == ok({"ref": True, "count": True,
                                   "proxy call": "a/_version.txt",
                                   "callback": True, "tracked": True})


def test_reduce_returns_the_qualified_name(reads):
    assert reads["reduce"] == ok({
        "plain": FUNCTION_NAME, "same object": True, "positional ignored": FUNCTION_NAME,
        "keyword": "TypeError", "reduce_ex": [FUNCTION_NAME] * 6})


def test_pickle_round_trip_gives_the_same_object(reads):
    assert reads["pickle"][0] == "ok", reads["pickle"]
    assert reads["pickle"][1] == [True] * len(reads["pickle"][1])
    assert len(reads["pickle"][1]) == 6          # protocols 0 to 5


def test_copies_are_the_function_itself(reads):
    assert reads["copy"] == ok([True, True])


def test_repr_shows_qualified_name_and_address(reads):
    assert reads["repr"][0] == "ok", reads["repr"]
    got, expected = reads["repr"][1]
    assert got == expected


@pytest.mark.parametrize("key, expected", [
    ("through class", True),
    ("descriptor get", [True, True]),
    ("bound type", True),
    ("__self__", True),
    ("__func__", True),
    ("class call", "a/b/_version.txt"),
    # The instance lands in py_file_path; the type failure adds no entry.
    ("instance call", V.raised("TypeError", type_message("K"))),
    ("bound call", V.raised("TypeError", type_message("K"))),
    ("extra argument", V.raised("TypeError", count_message(2), BINDING)),
    ("str subclass", V.raised("TypeError", type_message("Sub", subclass=True))),
])
def test_binding_as_a_method(reads, key, expected):
    assert reads["binding"][0] == "ok", reads["binding"]
    assert reads["binding"][1][key] == expected


def test_other_names_follow_the_generic_rules(reads):
    missing = V.no_attribute("no_such_attribute")
    assert reads["other names"] == ok({"missing": failed("AttributeError", missing),
                                       "delete missing": failed("AttributeError", missing)})


# ---------------------------------------------------------------------------
# Stores and deletions of every attribute of the table (function_object_cases.
# STORE_CASES), each checked against what the vocabulary says its kind does.
# Every case restores the attribute it touched, so the cases are independent
# of their order.

@pytest.fixture(scope="module")
def stores_run():
    return run_scenario("stores")


@pytest.fixture(scope="module")
def stores(stores_run):
    return results_of(stores_run)


def test_stores_no_crash(stores_run):
    proc, obj = stores_run
    assert proc.returncode == 0 and obj is not None, proc.stderr


def expected_store(attr, op, expr):
    """(refusal or None, what a read gives afterwards) of one store case."""
    attribute = V.ATTRIBUTES[attr]
    if op == "del":
        return V.store_outcome(attribute, deletion=True)
    return V.store_outcome(attribute, cases.sample(expr))


@pytest.mark.parametrize("index", range(len(cases.STORE_CASES)),
                         ids=["%s-%s-%s" % c for c in cases.STORE_CASES])
def test_store(stores, index):
    attr, op, expr = cases.STORE_CASES[index]
    error, then = expected_store(attr, op, expr)
    got = stores["stores"][index]
    assert got["error"] == (None if error is None else V.raised(*error))
    assert got["then"][then] is True, got
    assert got["alias agrees"] is True
    # The state lives in the object's fields, never in its instance dict.
    assert got["instance dict"] is True
    attribute = V.ATTRIBUTES[attr]
    if V.warns(attribute) and error is None:
        assert got["warnings"] == [["RuntimeWarning", V.defaults_warning(attribute.primary), True]]
    else:
        assert got["warnings"] == []
    assert got["restored"] is True


@pytest.mark.parametrize("index", range(len(cases.ERROR_CASES)),
                         ids=["%s-%s-%s" % c for c in cases.ERROR_CASES])
def test_store_not_made_when_warning_is_an_error(stores, index):
    attribute = V.ATTRIBUTES[cases.ERROR_CASES[index][0]]
    got = stores["warnings as errors"][index]
    assert got == {"error": V.raised("RuntimeWarning", V.defaults_warning(attribute.primary)),
                   "kept": True, "restored": True}


@pytest.mark.parametrize("attr", cases.DEFAULTS)
def test_stored_defaults_are_not_used_in_calls(stores, attr):
    assert stores["calls with defaults"][0] == "ok", stores["calls with defaults"]
    assert stores["calls with defaults"][1][attr] == {
        "read back": True,
        "no argument": V.raised("TypeError", count_message(0), BINDING),
        "with argument": "x/_version.txt"}


def test_qualname_drives_reduce_and_repr(stores):
    assert stores["renamed qualname"] == ok({
        "reduce": "renamed", "repr": True,
        "pickle without the name": "PicklingError", "pickle with the name": True,
        "__name__": FUNCTION_NAME, "reduce gives the stored object": True})


def test_name_does_not_drive_reduce_or_repr(stores):
    assert stores["renamed name"] == ok({
        "reduce": FUNCTION_NAME, "__qualname__": FUNCTION_NAME, "repr": True,
        "pickle": True})


def test_renaming_changes_only_the_object(stores):
    assert stores["renamed both"] == ok({
        "call": V.raised("TypeError", count_message(0), BINDING),
        "co_name": [FUNCTION_NAME, FUNCTION_NAME], "globals": True})


def test_instance_dict(stores):
    missing = V.no_attribute("foo")
    assert stores["instance dict"] == ok({
        "after set": [{"foo": 1}, 1, 1, True],
        "after del": [{}, failed("AttributeError", missing), failed("AttributeError", missing)],
        "replaced": [2, True],
        "restored": [True, "AttributeError"]})


@pytest.mark.parametrize("attr", [attr for attr, _ in cases.STORED])
def test_stored_value_is_visited(stores, attr):
    assert stores["stored values are visited"][0] == "ok"
    assert stores["stored values are visited"][1][attr] is True


# ---------------------------------------------------------------------------
# No instance can be made from Python code, so no half-filled one is reachable.

@pytest.fixture(scope="module")
def instances_run():
    return run_scenario("instances")


def test_instances_no_crash(instances_run):
    proc, obj = instances_run
    assert proc.returncode == 0 and obj is not None, proc.stderr


@pytest.mark.parametrize("attempt", cases.INSTANCE_ATTEMPTS)
def test_no_instance_from_python_code(instances_run, attempt):
    assert results_of(instances_run)[attempt] == "TypeError"


def test_only_instance_is_the_function(instances_run):
    assert results_of(instances_run)["instances"] == [1, True]


# ---------------------------------------------------------------------------
# The end of the object: freed by reference counting (the weak reference's
# callback runs, with that reference), or by the cycle detector when it is
# reachable only through what it owns. Free-threaded hosts give the functions
# they make for module-level code deferred reference counting (freed by the
# cycle detector, and never once a second thread has run), so that callers on
# many threads do not write one shared count; the module's function is freed
# as those are.

@pytest.mark.parametrize("how, with_the_gil, free_threaded", [
    ("refcount", {"freed": True, "callback": [True]}, {"freed": False, "callback": []}),
    ("collection", {"collected": True, "freed": True}, {"freed": False}),
])
def test_function_is_freed_as_the_hosts_own(how, with_the_gil, free_threaded):
    proc, obj = run_scenario(cases.FREEING[how].__name__)
    assert proc.returncode == 0 and obj is not None, proc.stderr
    assert obj["function"] == obj["host's function"]
    assert obj["function"] == (free_threaded if scenario.FREE_THREADED else with_the_gil)


def test_function_in_a_cycle_is_freed_by_the_collector():
    proc, obj = run_scenario(cases.FREEING["cycle"].__name__)
    assert proc.returncode == 0 and obj is not None, proc.stderr
    assert obj == {"alive before collection": True, "freed": True}


# ---------------------------------------------------------------------------
# The code object's placeholder bytecode runs when a Python function is built
# from it, as decorator and copying libraries do: it raises, never reaching an
# undefined interpreter state (the debug interpreter would abort).

def test_function_rebuilt_from_the_code_object_raises():
    assert scenario.run("function_object_cases.rebuilt") == {
        "type": "UnboundLocalError", "message": V.UNBOUND_PARAMETER,
        "entries": [V.entry(FUNCTION_NAME, V.placeholder_raise_line(
            scenario.python_version_info()))]}


# ---------------------------------------------------------------------------
# A cleared function stays readable. The collector clears the members of a
# dead cycle one after another; an object freed by that clearing may run a
# finalizer that the collector has not run yet (here: __del__ given to its
# class while the collector was running the others), and that finalizer can
# still reach the function. The function is the oldest member of the cycle,
# so it is cleared first, and its __kwdefaults__ frees the finalizer's object.

@pytest.mark.skipif(scenario.FREE_THREADED, reason=(
    "the free-threaded collector clears a dead cycle in heap order, not oldest first: "
    "the finalizer runs before the function is cleared"))
def test_cleared_function_stays_readable():
    assert results_of(run_scenario("cleared_function_reads")) == {
        "repr": V.repr_text("", "").split(" at ")[0], "qualname": "", "code_kept": True,
        "globals": "None", "reduce": "", "call": "/x/_version.txt"}

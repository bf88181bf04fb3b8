"""get_version_path as an object: attributes, binding, repr, pickling, GC.

None of this depends on import-time state, so each scenario imports the module
once and evaluates a whole table of cases; the tests assert on the results.
Scenarios that could take the process down (instantiation attempts, the
object's own destruction) run apart so that a crash there hides nothing else.
"""
import json

import pytest

import scenario

FUNC_NAME = "get_version_path"
DOC = "get_version_path(str py_file_path: str) -> str"
TYPE_NAME = "compiled_function"
TYPE_DOTTED = "tav.version.compiled_function"
COUNT_0 = "get_version_path() takes exactly 1 positional argument (0 given)"
COUNT_2 = "get_version_path() takes exactly 1 positional argument (2 given)"
SUBCLASS_NOTE = (
    "The argument check is stricter than PEP 484 asks: instances of subclasses"
    " of built-in types are refused. Passing such instances needs a build with"
    " argument typing from annotations switched off.")
BINDING_ENTRY = [["tav/version", "tav.version.get_version_path", 4]]


def warning_text(attr):
    return ("changes to %s will not currently affect the values used in"
            " function calls" % attr)


# Shared by every script: the module, and helpers that turn outcomes into JSON.
COMMON = r'''
import gc, sys, warnings
import tav.version as m
f = m.get_version_path
FT = type(f)
results = {}

def jsonable(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (list, tuple)):
        return [jsonable(x) for x in v]
    if isinstance(v, dict):
        return {str(k): jsonable(x) for k, x in v.items()}
    return repr(v)

def outcome(fn):
    """["ok", value] or [exception type name, message]."""
    try:
        return ["ok", jsonable(fn())]
    except BaseException as e:
        return [type(e).__name__, str(e)]

def case(name):
    def register(fn):
        results[name] = outcome(fn)
        return fn
    return register

def failure(fn):
    """None, or [type name, message, module entries] of what fn raised."""
    try:
        fn()
    except BaseException as e:
        return [type(e).__name__, str(e), module_entries(e)]
    return None

def host_pointer(obj):
    """The address of obj as the host's %p directive writes it."""
    import ctypes
    fmt = ctypes.pythonapi.PyUnicode_FromFormat
    fmt.restype = ctypes.py_object
    return fmt(b"%p", ctypes.c_void_p(id(obj)))
'''


def run_scenario(script):
    """Runs COMMON + script; returns (CompletedProcess, emitted object or None)."""
    proc = scenario.run(COMMON + script, expect_json=False)
    lines = [l for l in proc.stdout.splitlines() if l.startswith("@@TAV@@")]
    return proc, (json.loads(lines[-1][len("@@TAV@@"):]) if lines else None)


def results_of(ran):
    proc, obj = ran
    assert obj is not None, "scenario emitted nothing (exit %s)\n%s" % (
        proc.returncode, proc.stderr)
    return obj


def ok(value):
    return ["ok", value]


# ---------------------------------------------------------------------------
# Reads on an untouched function: values, identities, code object, signature,
# binding, pickling, repr.

READS = r'''
import copy, inspect, pickle, types, weakref

# First, before any other case reads them: once made, the values made on first
# use are owned, and so visited, like everything else the function holds.
@case("referents")
def _():
    made = {"name object": f.__name__, "doc object": f.__doc__,
            "coroutine marker": f._is_coroutine, "instance dict": f.__dict__}
    refs = gc.get_referents(f)
    owned = dict(made, **{"qualified name": f.__qualname__,
                          "module name": f.__module__, "globals": m.__dict__,
                          "code object": f.__code__,
                          "annotations": f.__annotations__})
    found = {k: any(r is v for r in refs) for k, v in owned.items()}
    # Instances of a heap type hold a reference to their type.
    found["type"] = (not FT.__flags__ & (1 << 9)) or any(r is FT for r in refs)
    return found

ATTRS = ["__name__", "func_name", "__qualname__", "__doc__", "func_doc",
         "__module__", "__annotations__", "__defaults__", "func_defaults",
         "__kwdefaults__", "__closure__", "func_closure", "__dict__",
         "func_dict", "_is_coroutine", "__code__", "func_code",
         "__globals__", "func_globals"]

@case("values")
def _():
    return {a: [type(getattr(f, a)).__name__, getattr(f, a)]
            for a in ATTRS if a not in ("__globals__", "func_globals",
                                        "__code__", "func_code")}

@case("kept")
def _():
    return {a: getattr(f, a) is getattr(f, a) for a in ATTRS}

@case("aliases")
def _():
    pairs = [("func_name", "__name__"), ("func_doc", "__doc__"),
             ("func_defaults", "__defaults__"), ("func_globals", "__globals__"),
             ("func_closure", "__closure__"), ("func_code", "__code__"),
             ("func_dict", "__dict__")]
    return {a: getattr(f, a) is getattr(f, b) for a, b in pairs}

@case("interned")
def _():
    built = lambda s: "".join(list(s))   # equal, but not the literal's object
    return {"__name__": sys.intern(built("get_version_path")) is f.__name__,
            "__qualname__": sys.intern(built("get_version_path")) is f.__qualname__,
            "co_varnames": sys.intern(built("py_file_path"))
                           is f.__code__.co_varnames[0]}

@case("annotations")
def _():
    a = f.__annotations__
    return {"items": [[k, type(v).__name__, v] for k, v in a.items()],
            "same dict": a is f.__annotations__ is f.__annotations__}

@case("globals")
def _():
    g = f.__globals__
    g["bound_through_globals"] = 42
    try:
        seen = m.bound_through_globals
    finally:
        del g["bound_through_globals"]
    return {"is module dict": g is m.__dict__ and g is vars(m),
            "module attribute": seen}

@case("code")
def _():
    co = f.__code__
    fields = {n: getattr(co, n) for n in [
        "co_argcount", "co_posonlyargcount", "co_kwonlyargcount", "co_nlocals",
        "co_stacksize", "co_flags", "co_varnames", "co_consts", "co_names",
        "co_freevars", "co_cellvars", "co_filename", "co_name", "co_qualname",
        "co_firstlineno"]}
    fields["type"] = type(co).__name__
    fields["co_exceptiontable"] = co.co_exceptiontable.hex()
    import dis
    fields["co_code"] = [len(co.co_code), sorted({dis.opname[op] for op in co.co_code[::2]})]
    merged = []
    for start, end, line in co.co_lines():
        if merged and merged[-1][2] == line and merged[-1][1] == start:
            merged[-1][1] = end
        else:
            merged.append([start, end, line])
    fields["lines"] = merged
    fields["position lines"] = [p[0] for p in co.co_positions()]
    return fields

@case("signature")
def _():
    sig = inspect.signature(f)
    return {"text": str(sig),
            "parameters": [[p.name, p.kind.name, p.annotation,
                            p.default is p.empty]
                           for p in sig.parameters.values()],
            "return": sig.return_annotation}

@case("type")
def _():
    return {"__name__": FT.__name__, "__qualname__": FT.__qualname__,
            "__module__": FT.__module__, "repr": repr(FT),
            "method descriptor": bool(FT.__flags__ & (1 << 17))}

@case("type immutable")
def _():
    out = {"set x": outcome(lambda: setattr(FT, "x", 1)),
           "set __repr__": outcome(lambda: setattr(FT, "__repr__", repr)),
           "del __reduce__": outcome(lambda: delattr(FT, "__reduce__")),
           "set __name__": outcome(lambda: setattr(FT, "__name__", "other"))}
    out["unchanged"] = (FT.__name__ == "compiled_function"
                        and not hasattr(FT, "x") and "__reduce__" in vars(FT))
    return out

@case("subclass")
def _():
    class G(FT):
        pass
    return issubclass(G, FT)

@case("weakref")
def _():
    called = []
    r = weakref.ref(f, called.append)
    return {"ref": r() is f, "count": weakref.getweakrefcount(f) >= 1,
            "proxy call": weakref.proxy(f)("a/b"), "callback": called == [],
            "tracked": gc.is_tracked(f)}

@case("reduce")
def _():
    return {"plain": f.__reduce__(), "same object": f.__reduce__() is f.__qualname__,
            "positional ignored": f.__reduce__(1, "x", None),
            "keyword": outcome(lambda: f.__reduce__(protocol=2))[0],
            "reduce_ex": [f.__reduce_ex__(p) for p in range(6)]}

@case("pickle")
def _():
    return [pickle.loads(pickle.dumps(f, p)) is f
            for p in range(pickle.HIGHEST_PROTOCOL + 1)]

@case("copy")
def _():
    return [copy.copy(f) is f, copy.deepcopy(f) is f]

@case("repr")
def _():
    return [repr(f), "<compiled_function get_version_path at %s>" % host_pointer(f)]

class K:
    attr = f

class S(str):
    attr = f

@case("binding")
def _():
    k = K()
    bm = k.attr
    return {"through class": K.attr is f,
            "descriptor get": [f.__get__(None, K) is f, f.__get__(k, K).__self__ is k],
            "bound type": type(bm) is types.MethodType,
            "__self__": bm.__self__ is k, "__func__": bm.__func__ is f,
            "class call": K.attr("a/b/c"),
            "instance call": failure(lambda: k.attr()),
            "bound call": failure(lambda: bm()),
            "extra argument": failure(lambda: k.attr("a/b")),
            "str subclass": failure(lambda: S("a/b").attr())}

@case("other names")
def _():
    return {"missing": outcome(lambda: f.no_such_attribute),
            "delete missing": outcome(lambda: delattr(f, "no_such_attribute"))}

emit(results)
'''


@pytest.fixture(scope="module")
def reads_run():
    return run_scenario(READS)


@pytest.fixture(scope="module")
def reads(reads_run):
    return results_of(reads_run)


def test_reads_no_crash(reads_run):
    proc, obj = reads_run
    assert proc.returncode == 0 and obj is not None, proc.stderr


@pytest.mark.parametrize("what", [
    "qualified name", "module name", "globals", "code object", "annotations",
    "instance dict", "name object", "doc object", "coroutine marker", "type"])
def test_owned_objects_are_visited(reads, what):
    assert reads["referents"] == ok(reads["referents"][1])
    assert reads["referents"][1][what] is True


@pytest.mark.parametrize("attr, expected", [
    ("__name__", ["str", FUNC_NAME]),
    ("func_name", ["str", FUNC_NAME]),
    ("__qualname__", ["str", FUNC_NAME]),
    ("__doc__", ["str", DOC]),
    ("func_doc", ["str", DOC]),
    ("__module__", ["str", "tav.version"]),
    ("__annotations__", ["dict", {"py_file_path": "str", "return": "str"}]),
    ("__defaults__", ["NoneType", None]),
    ("func_defaults", ["NoneType", None]),
    ("__kwdefaults__", ["NoneType", None]),
    ("__closure__", ["NoneType", None]),
    ("func_closure", ["NoneType", None]),
    ("__dict__", ["dict", {}]),
    ("func_dict", ["dict", {}]),
    ("_is_coroutine", ["bool", False]),
])
def test_attribute_value(reads, attr, expected):
    assert reads["values"][0] == "ok", reads["values"]
    assert reads["values"][1][attr] == expected


@pytest.mark.parametrize("attr", [
    "__name__", "func_name", "__qualname__", "__doc__", "func_doc", "__module__",
    "__annotations__", "__defaults__", "func_defaults", "__kwdefaults__",
    "__closure__", "func_closure", "__dict__", "func_dict", "_is_coroutine",
    "__code__", "func_code", "__globals__", "func_globals"])
def test_every_read_returns_the_kept_object(reads, attr):
    assert reads["kept"][0] == "ok", reads["kept"]
    assert reads["kept"][1][attr] is True


@pytest.mark.parametrize("alias", [
    "func_name", "func_doc", "func_defaults", "func_globals", "func_closure",
    "func_code", "func_dict"])
def test_alias_is_the_same_object(reads, alias):
    assert reads["aliases"][0] == "ok", reads["aliases"]
    assert reads["aliases"][1][alias] is True


@pytest.mark.parametrize("which", ["__name__", "__qualname__", "co_varnames"])
def test_names_are_interned(reads, which):
    assert reads["interned"][0] == "ok", reads["interned"]
    assert reads["interned"][1][which] is True


def test_annotations_are_strings_in_order_and_one_dict(reads):
    assert reads["annotations"] == ok({
        "items": [["py_file_path", "str", "str"], ["return", "str", "str"]],
        "same dict": True})


def test_globals_is_the_module_dict(reads):
    assert reads["globals"] == ok({"is module dict": True, "module attribute": 42})


@pytest.mark.parametrize("field, expected", [
    ("type", "code"),
    ("co_argcount", 1),
    ("co_posonlyargcount", 0),
    ("co_kwonlyargcount", 0),
    ("co_nlocals", 1),
    ("co_stacksize", 0),
    ("co_flags", 3),
    ("co_varnames", ["py_file_path"]),
    ("co_consts", []),
    ("co_names", []),
    ("co_freevars", []),
    ("co_cellvars", []),
    ("co_filename", "tav/version"),
    ("co_name", FUNC_NAME),
    ("co_qualname", FUNC_NAME),
    ("co_firstlineno", 4),
    ("co_exceptiontable", ""),
    # 18 code units, all real instructions (see the rebuilt-function test)
    ("co_code", [36, ["DELETE_FAST", "RESUME"]]),
    ("lines", [[0, 6, 4], [6, 36, 5]]),    # 3 units on the def, 15 on the return
    ("position lines", [4] * 3 + [5] * 15),
])
def test_code_object_field(reads, field, expected):
    assert reads["code"][0] == "ok", reads["code"]
    assert reads["code"][1][field] == expected


def test_signature(reads):
    assert reads["signature"] == ok({
        "text": "(py_file_path: 'str') -> 'str'",
        "parameters": [["py_file_path", "POSITIONAL_OR_KEYWORD", "str", True]],
        "return": "str"})


@pytest.mark.parametrize("key, expected", [
    ("__name__", TYPE_NAME),
    ("__qualname__", TYPE_NAME),
    ("__module__", "tav.version"),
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
    assert reads["type immutable"][1][key] == [
        "TypeError",
        "cannot set '%s' attribute of immutable type '%s'" % (attr, TYPE_DOTTED)]
    assert reads["type immutable"][1]["unchanged"] is True


def test_type_allows_subclasses(reads):
    assert reads["subclass"] == ok(True)


def test_weak_reference_and_gc_tracking(reads):
    assert reads["weakref"] == ok({"ref": True, "count": True,
                                   "proxy call": "a/_version.txt",
                                   "callback": True, "tracked": True})


def test_reduce_returns_the_qualified_name(reads):
    assert reads["reduce"] == ok({
        "plain": FUNC_NAME, "same object": True, "positional ignored": FUNC_NAME,
        "keyword": "TypeError", "reduce_ex": [FUNC_NAME] * 6})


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
    ("instance call", ["TypeError", "Argument 'py_file_path' has incorrect type"
                       " (expected str, got K)", []]),
    ("bound call", ["TypeError", "Argument 'py_file_path' has incorrect type"
                    " (expected str, got K)", []]),
    ("extra argument", ["TypeError", COUNT_2, BINDING_ENTRY]),
    ("str subclass", ["TypeError", "Argument 'py_file_path' has incorrect type"
                      " (expected str, got S). " + SUBCLASS_NOTE, []]),
])
def test_binding_as_a_method(reads, key, expected):
    assert reads["binding"][0] == "ok", reads["binding"]
    assert reads["binding"][1][key] == expected


def test_other_names_follow_the_generic_rules(reads):
    missing = "'%s' object has no attribute 'no_such_attribute'" % TYPE_DOTTED
    assert reads["other names"] == ok({"missing": ["AttributeError", missing],
                                       "delete missing": ["AttributeError", missing]})


# ---------------------------------------------------------------------------
# Stores and deletions.  Every case restores the attribute it touched, so the
# cases are independent of their order.

def _store_cases():
    """(attribute, operation, value expression, error, then).

    error is None or [type, message] (message None: any text); then names what
    a read gives afterwards: "value" (the stored object), "old" (unchanged),
    "None", or "fresh dict" (a new empty dict, kept for later reads).
    """
    for attr, primary in [("__name__", "__name__"), ("func_name", "__name__"),
                          ("__qualname__", "__qualname__")]:
        refused = ["TypeError", "%s must be set to a string object" % primary]
        yield attr, "set", "'renamed'", None, "value"
        yield attr, "set", "S('renamed')", None, "value"
        for expr in ["42", "None", "b'renamed'", "['renamed']"]:
            yield attr, "set", expr, refused, "old"
        yield attr, "del", None, refused, "old"
    for attr in ["__doc__", "func_doc"]:
        for expr in ["'new text'", "42", "None", "[1]"]:
            yield attr, "set", expr, None, "value"
        yield attr, "del", None, None, "None"
    for expr in ["'elsewhere'", "42", "None"]:
        yield "__module__", "set", expr, None, "value"
    yield "__module__", "del", None, None, "None"
    refused = ["TypeError", "__annotations__ must be set to a dict object"]
    for expr in ["{'a': 'int'}", "D(a='int')"]:
        yield "__annotations__", "set", expr, None, "value"
    yield "__annotations__", "set", "None", None, "fresh dict"
    for expr in ["42", "['a']", "(('a', 'int'),)"]:
        yield "__annotations__", "set", expr, refused, "old"
    yield "__annotations__", "del", None, None, "fresh dict"
    for attr, primary, accepted, wrong in [
            ("__defaults__", "__defaults__", ["('a/b',)", "()", "T(('a/b',))"],
             ["42", "['a/b']", "{}"]),
            ("func_defaults", "__defaults__", ["('a/b',)"], ["['a/b']"]),
            ("__kwdefaults__", "__kwdefaults__",
             ["{'py_file_path': 'a/b'}", "{}", "D(py_file_path='a/b')"],
             ["42", "['a/b']", "()"])]:
        kind = "tuple" if primary == "__defaults__" else "dict"
        refused = ["TypeError", "%s must be set to a %s object" % (primary, kind)]
        for expr in accepted:
            yield attr, "set", expr, None, "value"
        yield attr, "set", "None", None, "None"
        for expr in wrong:
            yield attr, "set", expr, refused, "old"
        yield attr, "del", None, None, "None"
    for attr in ["__globals__", "func_globals", "__closure__", "func_closure",
                 "__code__", "func_code", "_is_coroutine"]:
        for expr in ["{'x': 1}", "(1,)"]:
            yield attr, "set", expr, ["AttributeError", None], "old"
        yield attr, "del", None, ["AttributeError", None], "old"
    for attr in ["__dict__", "func_dict"]:
        yield attr, "set", "{'x': 1}", None, "value"
        yield attr, "set", "D(x=1)", None, "value"
        yield attr, "set", "42", ["TypeError",
                                 "__dict__ must be set to a dictionary, not a 'int'"], "old"
        yield attr, "del", None, ["TypeError", "cannot delete __dict__"], "old"


STORE_CASES = list(_store_cases())
PRIMARY = {"func_name": "__name__", "func_doc": "__doc__",
           "func_defaults": "__defaults__", "func_globals": "__globals__",
           "func_closure": "__closure__", "func_code": "__code__",
           "func_dict": "__dict__"}
WARNS = {"__defaults__", "__kwdefaults__"}
READ_ONLY = {"__globals__", "__closure__", "__code__", "_is_coroutine"}

# Warnings turned into errors: (attribute, operation, value expression).
ERROR_CASES = [(attr, op, expr)
               for attr, value in [("__defaults__", "('a/b',)"),
                                   ("func_defaults", "('a/b',)"),
                                   ("__kwdefaults__", "{'py_file_path': 'a/b'}")]
               for op, expr in [("set", value), ("set", "None"), ("del", None)]]

STORES = r'''
import pickle

class S(str): pass
class D(dict): pass
class T(tuple): pass

PRIMARY = @PRIMARY@
READ_ONLY = @READ_ONLY@

def store(attr, op, value):
    """Sets or deletes; returns [failure or None, line of the statement]."""
    if op == "set":
        line = sys._getframe().f_lineno + 2
        try:
            setattr(f, attr, value)
        except BaseException as e:
            return [[type(e).__name__, str(e)], line]
    else:
        line = sys._getframe().f_lineno + 2
        try:
            delattr(f, attr)
        except BaseException as e:
            return [[type(e).__name__, str(e)], line]
    return [None, line]

def restore(primary, old):
    if primary not in READ_ONLY:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            setattr(f, primary, old)
    return getattr(f, primary) is old

stores = []
for attr, op, expr in @STORE_CASES@:
    primary = PRIMARY.get(attr, attr)
    old = getattr(f, primary)
    value = eval(expr) if op == "set" else None
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        error, line = store(attr, op, value)
    new = getattr(f, attr)
    again = getattr(f, primary)
    then = {"value": new is value, "old": new is old, "None": new is None,
            "fresh dict": type(new) is dict and not new and new is not old
                          and again is new}
    stores.append({
        "error": error, "then": then,
        "alias agrees": again is new,
        "type": type(new).__name__,
        "instance dict": primary == "__dict__" or f.__dict__ == {},
        "warnings": [[w.category.__name__, str(w.message),
                      w.filename == store.__code__.co_filename and w.lineno == line]
                     for w in caught],
        "restored": restore(primary, old)})
results["stores"] = stores

errors = []
for attr, op, expr in @ERROR_CASES@:
    primary = PRIMARY.get(attr, attr)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        kept = ("kept",) if primary == "__defaults__" else {"kept": 1}
        setattr(f, attr, kept)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        error, line = store(attr, op, eval(expr) if op == "set" else None)
    errors.append({"error": error, "kept": getattr(f, attr) is kept,
                   "restored": restore(primary, None)})
results["warnings as errors"] = errors

# Stored defaults are never used in binding.
@case("calls with defaults")
def _():
    out = {}
    for attr, value in [("__defaults__", ("a/b",)),
                        ("__kwdefaults__", {"py_file_path": "a/b"})]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            setattr(f, attr, value)
        try:
            out[attr] = {"read back": getattr(f, attr) is value,
                         "no argument": failure(lambda: f()),
                         "with argument": f("x/y")}
        finally:
            restore(attr, None)
    return out

@case("renamed qualname")
def _():
    old = f.__qualname__
    f.__qualname__ = "renamed"
    try:
        lost = outcome(lambda: pickle.dumps(f))[0]
        m.renamed = f
        try:
            found = pickle.loads(pickle.dumps(f)) is f
        finally:
            del m.renamed
        out = {"reduce": f.__reduce__(),
               "repr": repr(f) == "<compiled_function renamed at %s>" % host_pointer(f),
               "pickle without the name": lost, "pickle with the name": found,
               "__name__": f.__name__}
        s = S("subclassed")
        f.__qualname__ = s
        out["reduce gives the stored object"] = f.__reduce__() is s
    finally:
        f.__qualname__ = old
    return out

@case("renamed name")
def _():
    old = f.__name__
    f.__name__ = "renamed"
    try:
        return {"reduce": f.__reduce__(), "__qualname__": f.__qualname__,
                "repr": repr(f) == "<compiled_function get_version_path at %s>"
                                   % host_pointer(f),
                "pickle": pickle.loads(pickle.dumps(f)) is f}
    finally:
        f.__name__ = old

# Only the object's own state changes: not the messages, the code object or
# the module's globals.
@case("renamed both")
def _():
    old = f.__name__, f.__qualname__
    f.__name__ = f.__qualname__ = "renamed"
    try:
        return {"call": failure(lambda: f()),
                "co_name": [f.__code__.co_name, f.__code__.co_qualname],
                "globals": m.get_version_path is f and "renamed" not in vars(m)}
    finally:
        f.__name__, f.__qualname__ = old

@case("instance dict")
def _():
    old = f.__dict__
    out = {}
    f.foo = 1
    out["after set"] = [dict(f.__dict__), f.foo, f.func_dict["foo"], vars(f) is f.__dict__]
    del f.foo
    out["after del"] = [dict(f.__dict__), outcome(lambda: f.foo),
                        outcome(lambda: delattr(f, "foo"))]
    d = {}
    f.__dict__ = d
    d["bar"] = 2
    out["replaced"] = [f.bar, any(r is d for r in gc.get_referents(f))]
    f.__dict__ = old
    out["restored"] = [f.__dict__ is old, outcome(lambda: f.bar)[0]]
    return out

# The stored value is owned: visited by the collector.
@case("stored values are visited")
def _():
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for attr, value in [("__name__", S("n")), ("__qualname__", S("q")),
                            ("__doc__", ["doc"]), ("__module__", ["module"]),
                            ("__annotations__", {"a": "b"}),
                            ("__defaults__", ("d",)),
                            ("__kwdefaults__", {"k": "v"}),
                            ("__dict__", {"x": 1})]:
            old = getattr(f, attr)
            setattr(f, attr, value)
            out[attr] = any(r is value for r in gc.get_referents(f))
            setattr(f, attr, old)
    return out

# Reference counts stay level over many rounds of each operation.
class K:
    attr = f

@case("leaks")
def _():
    name, doc, code, ann = f.__name__, f.__doc__, f.__code__, f.__annotations__
    text, tup, dic, other = S("x"), ("a/b",), {"k": 1}, [1]
    def set_restore(attr, value):
        old = getattr(f, attr)
        setattr(f, attr, value)
        setattr(f, attr, old)
    def refuse(attr, value):
        try:
            setattr(f, attr, value)
        except (TypeError, AttributeError):
            pass
    def delete_restore(attr):
        old = getattr(f, attr)
        delattr(f, attr)
        setattr(f, attr, old)
    def call_through_instance():
        try:
            K().attr()
        except TypeError:
            pass
    def refuse_as_error(attr, value):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                setattr(f, attr, value)
            except RuntimeWarning:
                pass
    import weakref
    ops = {
        "reads": (lambda: [getattr(f, a) for a in [
            "__name__", "__qualname__", "__doc__", "__module__", "__annotations__",
            "__defaults__", "__kwdefaults__", "__globals__", "__closure__",
            "__code__", "__dict__", "_is_coroutine"]], [f, name, doc, code, ann]),
        "name set": (lambda: set_restore("__name__", text), [text, name]),
        "name refused": (lambda: refuse("__name__", other), [other, name]),
        "qualname set": (lambda: set_restore("__qualname__", text), [text]),
        "doc set": (lambda: set_restore("__doc__", other), [other, doc]),
        "doc delete": (lambda: delete_restore("__doc__"), [doc]),
        "module delete": (lambda: delete_restore("__module__"), [f.__module__]),
        "annotations set": (lambda: set_restore("__annotations__", dic), [dic, ann]),
        "annotations refused": (lambda: refuse("__annotations__", other), [other, ann]),
        "defaults set": (lambda: set_restore("__defaults__", tup), [tup]),
        "defaults refused": (lambda: refuse("__defaults__", other), [other]),
        "kwdefaults set": (lambda: set_restore("__kwdefaults__", dic), [dic]),
        "defaults warning as error": (lambda: refuse_as_error("__defaults__", tup),
                                      [tup]),
        "dict set": (lambda: set_restore("__dict__", dic), [dic, f.__dict__]),
        "weakref": (lambda: weakref.ref(f, print), [f]),
        "read-only refused": (lambda: refuse("__code__", other), [other, code]),
        "repr": (lambda: repr(f), [f, f.__qualname__]),
        "reduce": (lambda: f.__reduce__(1, 2), [f, f.__qualname__]),
        "pickle": (lambda: pickle.loads(pickle.dumps(f)), [f]),
        "bound method": (lambda: K().attr, [f, K]),
        "call through instance": (call_through_instance, [f, K]),
        "referents": (lambda: gc.get_referents(f), [f, name, doc, code]),
    }
    out = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for label, (op, watched) in ops.items():
            op()
            before = [sys.getrefcount(o) for o in watched]
            for _ in range(1000):
                op()
            after = [sys.getrefcount(o) for o in watched]
            out[label] = [a - b for a, b in zip(after, before)]
    return out

emit(results)
'''.replace("@STORE_CASES@", repr([c[:3] for c in STORE_CASES])) \
   .replace("@ERROR_CASES@", repr(ERROR_CASES)) \
   .replace("@PRIMARY@", repr(PRIMARY)) \
   .replace("@READ_ONLY@", repr(READ_ONLY))


@pytest.fixture(scope="module")
def stores_run():
    return run_scenario(STORES)


@pytest.fixture(scope="module")
def stores(stores_run):
    return results_of(stores_run)


def test_stores_no_crash(stores_run):
    proc, obj = stores_run
    assert proc.returncode == 0 and obj is not None, proc.stderr


def _case_id(c):
    return "%s-%s-%s" % (c[0], c[1], c[2])


@pytest.mark.parametrize("index", range(len(STORE_CASES)),
                         ids=[_case_id(c) for c in STORE_CASES])
def test_store(stores, index):
    attr, op, expr, error, then = STORE_CASES[index]
    got = stores["stores"][index]
    if error is None or error[1] is not None:
        assert got["error"] == error
    else:
        assert got["error"] is not None and got["error"][0] == error[0]
    assert got["then"][then] is True, got
    assert got["alias agrees"] is True
    primary = PRIMARY.get(attr, attr)
    if expr == "S('renamed')":
        assert got["type"] == "S"          # the subclass instance itself is kept
    # The state lives in the object's fields, never in its instance dict.
    assert got["instance dict"] is True
    if primary in WARNS and error is None:
        assert got["warnings"] == [["RuntimeWarning", warning_text(primary), True]]
    else:
        assert got["warnings"] == []
    assert got["restored"] is True


@pytest.mark.parametrize("index", range(len(ERROR_CASES)),
                         ids=["%s-%s-%s" % c for c in ERROR_CASES])
def test_store_not_made_when_warning_is_an_error(stores, index):
    attr = ERROR_CASES[index][0]
    got = stores["warnings as errors"][index]
    assert got == {"error": ["RuntimeWarning", warning_text(PRIMARY.get(attr, attr))],
                   "kept": True, "restored": True}


@pytest.mark.parametrize("attr", ["__defaults__", "__kwdefaults__"])
def test_stored_defaults_are_not_used_in_calls(stores, attr):
    assert stores["calls with defaults"][0] == "ok", stores["calls with defaults"]
    assert stores["calls with defaults"][1][attr] == {
        "read back": True,
        "no argument": ["TypeError", COUNT_0, BINDING_ENTRY],
        "with argument": "x/_version.txt"}


def test_qualname_drives_reduce_and_repr(stores):
    assert stores["renamed qualname"] == ok({
        "reduce": "renamed", "repr": True,
        "pickle without the name": "PicklingError", "pickle with the name": True,
        "__name__": FUNC_NAME, "reduce gives the stored object": True})


def test_name_does_not_drive_reduce_or_repr(stores):
    assert stores["renamed name"] == ok({
        "reduce": FUNC_NAME, "__qualname__": FUNC_NAME, "repr": True,
        "pickle": True})


def test_renaming_changes_only_the_object(stores):
    assert stores["renamed both"] == ok({
        "call": ["TypeError", COUNT_0, BINDING_ENTRY],
        "co_name": [FUNC_NAME, FUNC_NAME], "globals": True})


def test_instance_dict(stores):
    missing = "'%s' object has no attribute 'foo'" % TYPE_DOTTED
    assert stores["instance dict"] == ok({
        "after set": [{"foo": 1}, 1, 1, True],
        "after del": [{}, ["AttributeError", missing], ["AttributeError", missing]],
        "replaced": [2, True],
        "restored": [True, "AttributeError"]})


@pytest.mark.parametrize("attr", [
    "__name__", "__qualname__", "__doc__", "__module__", "__annotations__",
    "__defaults__", "__kwdefaults__", "__dict__"])
def test_stored_value_is_visited(stores, attr):
    assert stores["stored values are visited"][0] == "ok"
    assert stores["stored values are visited"][1][attr] is True


LEAK_OPS = ["reads", "name set", "name refused", "qualname set", "doc set",
            "doc delete", "module delete", "annotations set",
            "annotations refused", "defaults set", "defaults refused",
            "kwdefaults set", "defaults warning as error", "dict set", "weakref",
            "read-only refused", "repr", "reduce", "pickle",
            "bound method", "call through instance", "referents"]


@pytest.mark.parametrize("op", LEAK_OPS)
def test_no_reference_leak(stores, op):
    assert stores["leaks"][0] == "ok", stores["leaks"]
    deltas = stores["leaks"][1][op]
    assert deltas == [0] * len(deltas)


# ---------------------------------------------------------------------------
# No instance can be made from Python code, so no half-filled one is reachable.

INSTANCES = r'''
import copy

class G(FT):
    pass

attempts = {
    "type()": lambda: FT(),
    "type(arg)": lambda: FT("a/b"),
    "subclass()": lambda: G(),
    "subclass(arg)": lambda: G("a/b"),
    "object.__new__(type)": lambda: object.__new__(FT),
    "object.__new__(subclass)": lambda: object.__new__(G),
    "type.__new__": lambda: FT.__new__(FT),
    "subclass.__new__": lambda: G.__new__(G),
}
for label, attempt in attempts.items():
    try:
        made = attempt()
    except BaseException as e:
        results[label] = type(e).__name__
    else:
        results[label] = "made " + type(made).__name__
        del made
gc.collect()
found = [o for o in gc.get_objects() if isinstance(o, FT)]
results["instances"] = [len(found), all(o is f for o in found)]
emit(results)
'''

INSTANCE_ATTEMPTS = ["type()", "type(arg)", "subclass()", "subclass(arg)",
                     "object.__new__(type)", "object.__new__(subclass)",
                     "type.__new__", "subclass.__new__"]


@pytest.fixture(scope="module")
def instances_run():
    return run_scenario(INSTANCES)


def test_instances_no_crash(instances_run):
    proc, obj = instances_run
    assert proc.returncode == 0 and obj is not None, proc.stderr


@pytest.mark.parametrize("attempt", INSTANCE_ATTEMPTS)
def test_no_instance_from_python_code(instances_run, attempt):
    assert results_of(instances_run)[attempt] == "TypeError"


def test_only_instance_is_the_function(instances_run):
    assert results_of(instances_run)["instances"] == [1, True]


# ---------------------------------------------------------------------------
# The end of the object: freed by reference counting, or by the cycle
# detector when it is reachable only through what it owns.

FREED = r'''
import weakref
called = []
r = weakref.ref(f, lambda ref: called.append(ref is r))
# Make every lazily made value and stored field exist before the end.
[f.__name__, f.__doc__, f._is_coroutine, f.__dict__, f.__annotations__]
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    f.__defaults__, f.__kwdefaults__ = ("a/b",), {"py_file_path": "a/b"}
f.__qualname__, f.__name__ = "gone", "gone"
del m.get_version_path, f
results["freed"] = [r() is None, called]
emit(results)
'''

CYCLE = r'''
import weakref
gc.disable()
r = weakref.ref(f)
# Each owned field closes its own cycle back to the function.
with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    f.__defaults__ = (f,)
    f.__kwdefaults__ = {"self": f}
f.__doc__ = [f]
f.__module__ = [f]
f.__annotations__["self"] = f
f.self = f
del m.get_version_path, f
results["alive before collection"] = r() is not None
gc.collect()
results["freed"] = r() is None
emit(results)
'''

# Code run while the function is being freed starts the cycle detector, which
# must no longer see the dying function.
COLLECTED_WHILE_FREED = r'''
import weakref
class CollectsWhenFreed:
    def __del__(self):
        results["collected"] = gc.collect() >= 0
f.held = CollectsWhenFreed()
r = weakref.ref(f)
del m.get_version_path, f
results["freed"] = r() is None
emit(results)
'''

FREED_RESULTS = {
    FREED: {"freed": [True, [True]]},
    CYCLE: {"alive before collection": True, "freed": True},
    COLLECTED_WHILE_FREED: {"collected": True, "freed": True},
}


@pytest.mark.parametrize("script", list(FREED_RESULTS), ids=["refcount", "cycle", "collection"])
def test_function_is_freed(script):
    proc, obj = run_scenario(script)
    assert proc.returncode == 0 and obj is not None, proc.stderr
    assert obj == FREED_RESULTS[script]


# ---------------------------------------------------------------------------
# The code object's placeholder bytecode runs when a Python function is built
# from it, as decorator and copying libraries do: it raises, never reaching an
# undefined interpreter state (the debug interpreter would abort).

REBUILT = '''
import types
import tav.version as m
rebuilt = types.FunctionType(m.get_version_path.__code__, m.__dict__)
try:
    rebuilt("/a/b")
except Exception as exc:
    emit(describe(exc))
'''


def test_function_rebuilt_from_the_code_object_raises():
    assert scenario.run(REBUILT) == {
        "type": "UnboundLocalError",
        "message": "cannot access local variable 'py_file_path' where it is not associated "
                   "with a value",
        "entries": [["tav/version", "get_version_path", 4]]}


# ---------------------------------------------------------------------------
# A cleared function stays readable. The collector clears the members of a
# dead cycle one after another; an object freed by that clearing may run a
# finalizer that the collector has not run yet (here: __del__ given to its
# class while the collector was running the others), and that finalizer can
# still reach the function. The function is the oldest member of the cycle,
# so it is cleared first, and its __kwdefaults__ frees the finalizer's object.

CLEARED = '''
import gc, warnings
import tav.version as m
warnings.simplefilter("ignore")  # the __kwdefaults__ store warns
gc.disable()  # no collection but the one below: the cycle keeps its order
function = m.get_version_path
code = function.__code__
del m.get_version_path
gc.collect()
seen = {}

def read_cleared(self):
    f = type(self).target
    seen.update(repr=repr(f).split(" at ")[0], qualname=f.__qualname__,
                code_kept=f.__code__ is code, globals=repr(f.__globals__),
                reduce=f.__reduce__(), call=f("/x/y"))

def make_cycle():
    class Late:
        pass
    class Arming:
        def __del__(self):
            type(self).late.__del__ = read_cleared
    Late.target = function
    Arming.late = Late
    function.__kwdefaults__ = {"late": Late()}
    function.__dict__["arming"] = Arming()
    function.__dict__["self"] = function

make_cycle()
del function
gc.collect()
emit(seen)
'''


def test_cleared_function_stays_readable():
    assert scenario.run(CLEARED) == {
        "repr": "<compiled_function ", "qualname": "", "code_kept": True, "globals": "None",
        "reduce": "", "call": "/x/_version.txt"}

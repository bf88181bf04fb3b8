"""The cases of tests/test_function_attributes.py, run in a child interpreter.

get_version_path as an object: none of this depends on import-time state, so
a child imports the module once and runs a whole group of cases (reads(),
stores(), instances()); each gives a dict of JSON-able results.  The test
builds its parametrize ids from the same tables (STORE_CASES, ERROR_CASES,
INSTANCE_ATTEMPTS, FREEING), and nothing here imports tav.version, so the
test can import this module too.
"""
import copy
import ctypes
import gc
import inspect
import marshal
import pickle
import posixpath
import sys
import types
import warnings
import weakref

import vocabulary as V
from vocabulary import describe


def jsonable(v):
    if v is None or isinstance(v, (bool, int, float, str)):
        return v
    if isinstance(v, (list, tuple)):
        return [jsonable(x) for x in v]
    if isinstance(v, dict):
        return {str(k): jsonable(x) for k, x in v.items()}
    return repr(v)


def outcome(fn):
    """["ok", value], or ["raised", what fn raised described]."""
    try:
        return ["ok", jsonable(fn())]
    except BaseException as e:
        return ["raised", describe(e)]


def failure(fn):
    """None, or what fn raised, described."""
    try:
        fn()
    except BaseException as e:
        return describe(e)
    return None


def raised_type(fn):
    """The type name of what fn raised, or "ok"."""
    result = failure(fn)
    return "ok" if result is None else result["type"]


def host_pointer(obj):
    """The address of obj as the host's %p directive writes it."""
    fmt = ctypes.pythonapi.PyUnicode_FromFormat
    fmt.restype = ctypes.py_object
    return fmt(b"%p", ctypes.c_void_p(id(obj)))


class Cases:
    """A group of cases: each registered function runs at once, its outcome kept."""

    def __init__(self):
        self.results = {}

    def case(self, name):
        def register(fn):
            self.results[name] = outcome(fn)
            return fn
        return register


class S(str):
    pass


class D(dict):
    pass


class T(tuple):
    pass


# ---------------------------------------------------------------------------
# Reads on an untouched function: values, identities, code object, signature,
# binding, pickling, repr.

def visited_attributes():
    """The primary attributes whose untouched value the function holds (not None)."""
    return [a for a in V.PRIMARIES if a.initial[1] is not None]


def joined_name(m):
    """The version file's name as the module hands it to os.path.join (the
    same object at every call: free-threaded hosts make an interned str
    immortal, so calling threads do not all write its reference count)."""
    seen = []

    def join(*parts):
        seen.append(parts[-1])
        return posixpath.join(*parts)
    path = types.SimpleNamespace(dirname=posixpath.dirname, join=join, normpath=posixpath.normpath)
    real = m.os
    m.os = types.SimpleNamespace(path=path)
    try:
        m.get_version_path("/p/q.py")
    finally:
        m.os = real
    return seen[0]


def reads(m):
    f = m.get_version_path
    FT = type(f)
    cases = Cases()
    case = cases.case

    # First, before any other case reads them: once made, the values made on
    # first use are owned, and so visited, like everything else the function holds.
    @case("referents")
    def _():
        owned = {a.name: getattr(f, a.name) for a in visited_attributes()}
        refs = gc.get_referents(f)
        found = {k: any(r is v for r in refs) for k, v in owned.items()}
        # Instances of a heap type hold a reference to their type.
        found["type"] = (not FT.__flags__ & (1 << 9)) or any(r is FT for r in refs)
        return found

    @case("values")
    def _():
        values = {a.name: getattr(f, a.name) for a in V.FUNCTION_ATTRIBUTES}
        return {name: [type(v).__name__, V.read_view(v, m)] for name, v in values.items()}

    @case("kept")
    def _():
        return {a.name: getattr(f, a.name) is getattr(f, a.name) for a in V.FUNCTION_ATTRIBUTES}

    @case("aliases")
    def _():
        return {a.name: getattr(f, a.name) is getattr(f, a.primary) for a in V.ALIASES}

    @case("interned")
    def _():
        def built(s):
            return "".join(list(s))   # equal, but not the literal's object
        return {"__name__": sys.intern(built(V.FUNCTION_NAME)) is f.__name__,
                "__qualname__": sys.intern(built(V.FUNCTION_NAME)) is f.__qualname__,
                "co_varnames": sys.intern(built(V.PARAMETER)) is f.__code__.co_varnames[0],
                "version file name": sys.intern(built(V.VERSION_FILE)) is joined_name(m)}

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

    # What the host's tools read from the code object.
    @case("code")
    def _():
        co = f.__code__
        spec = inspect.getfullargspec(f)
        # The line of each two-byte code unit: the bytecode's length and the
        # line table together.
        unit_lines = []
        for start, end, line in co.co_lines():
            unit_lines += [line] * ((end - start) // 2)
        flags = sorted(name for name in dir(inspect)
                       if name.startswith("CO_") and co.co_flags & getattr(inspect, name))
        return {"names": [co.co_filename, co.co_name, co.co_qualname, co.co_firstlineno,
                          list(co.co_varnames)],
                "argument spec": [spec.args, spec.varargs, spec.varkw, spec.defaults,
                                  spec.kwonlyargs, spec.kwonlydefaults],
                "kinds": [inspect.isgeneratorfunction(f), inspect.iscoroutinefunction(f),
                          inspect.isasyncgenfunction(f)],
                "code units": len(co.co_code) // 2,
                "unit lines": unit_lines,
                "flags": flags,
                "position lines": sorted({p[0] for p in co.co_positions()}),
                "marshal round trip": marshal.loads(marshal.dumps(co)) == co}

    @case("signature")
    def _():
        sig = inspect.signature(f)
        return {"text": str(sig),
                "parameters": [[p.name, p.kind.name, p.annotation, p.default is p.empty]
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
        out["unchanged"] = (FT.__name__ == V.TYPE_NAME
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
                "keyword": raised_type(lambda: f.__reduce__(protocol=2)),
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
        return [repr(f), V.repr_text(V.FUNCTION_NAME, host_pointer(f))]

    class K:
        attr = f

    class Sub(str):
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
                "str subclass": failure(lambda: Sub("a/b").attr())}

    @case("other names")
    def _():
        return {"missing": outcome(lambda: f.no_such_attribute),
                "delete missing": outcome(lambda: delattr(f, "no_such_attribute"))}

    return cases.results


# ---------------------------------------------------------------------------
# Stores and deletions.  Every case restores the attribute it touched, so the
# cases are independent of their order.

# Value expressions for a store, by the type that a kind of attribute takes:
# (taken, refused).  None and deletion are cases of every attribute.
SAMPLES = {
    str: (["'renamed'", "S('renamed')"], ["42", "b'renamed'", "['renamed']"]),
    object: (["'new text'", "42", "[1]"], []),
    dict: (["{'a': 'int'}", "{}", "D(a='int')"], ["42", "['a']", "(('a', 'int'),)"]),
    tuple: (["('a/b',)", "()", "T(('a/b',))"], ["42", "['a/b']", "{}"]),
    (): ([], ["{'x': 1}", "(1,)"]),
}


def sample(expr):
    """A new object for a value expression."""
    return eval(expr, {"S": S, "D": D, "T": T})


def samples(attribute):
    taken, refused = SAMPLES[V.KINDS[attribute.kind].takes]
    return taken + refused + ["None"]


# (attribute name, "set" or "del", value expression or None), for every attribute.
STORE_CASES = [(a.name, "set", expr) for a in V.FUNCTION_ATTRIBUTES for expr in samples(a)] + [
    (a.name, "del", None) for a in V.FUNCTION_ATTRIBUTES]

# Warnings turned into errors: an accepted store, a store of None and a deletion
# of each attribute whose stores warn.
ERROR_CASES = [(a.name, op, expr) for a in V.FUNCTION_ATTRIBUTES if V.warns(a)
               for op, expr in [("set", SAMPLES[V.KINDS[a.kind].takes][0][0]),
                                ("set", "None"), ("del", None)]]

# The attributes whose stores warn: the stored defaults, never used in calls.
DEFAULTS = [a.name for a in V.PRIMARIES if V.warns(a)]

# An accepted value of each primary attribute that holds what it is given.
STORED = [(a.name, SAMPLES[V.KINDS[a.kind].takes][0][0]) for a in V.PRIMARIES
          if SAMPLES[V.KINDS[a.kind].takes][0]]


def stores(m):
    f = m.get_version_path
    cases = Cases()
    case = cases.case

    def store(attr, op, value):
        """Sets or deletes; returns [what it raised described, or None, line of
        the statement]."""
        if op == "set":
            line = sys._getframe().f_lineno + 2
            try:
                setattr(f, attr, value)
            except BaseException as e:
                return [describe(e), line]
        else:
            line = sys._getframe().f_lineno + 2
            try:
                delattr(f, attr)
            except BaseException as e:
                return [describe(e), line]
        return [None, line]

    def restore(primary, old):
        if V.KINDS[V.ATTRIBUTES[primary].kind].takes != ():
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                setattr(f, primary, old)
        return getattr(f, primary) is old

    results = cases.results
    results["stores"] = []
    for attr, op, expr in STORE_CASES:
        primary = V.ATTRIBUTES[attr].primary
        old = getattr(f, primary)
        value = sample(expr) if op == "set" else None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            error, line = store(attr, op, value)
        new = getattr(f, attr)
        again = getattr(f, primary)
        then = {"value": new is value, "old": new is old, "None": new is None,
                "fresh dict": type(new) is dict and not new and new is not old
                              and again is new}
        results["stores"].append({
            "error": error, "then": then,
            "alias agrees": again is new,
            "instance dict": primary == "__dict__" or f.__dict__ == {},
            "warnings": [[w.category.__name__, str(w.message),
                          w.filename == store.__code__.co_filename and w.lineno == line]
                         for w in caught],
            "restored": restore(primary, old)})

    errors = []
    for attr, op, expr in ERROR_CASES:
        primary = V.ATTRIBUTES[attr].primary
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            kept = ("kept",) if primary == "__defaults__" else {"kept": 1}
            setattr(f, attr, kept)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            error, line = store(attr, op, sample(expr) if op == "set" else None)
        errors.append({"error": error, "kept": getattr(f, attr) is kept,
                       "restored": restore(primary, None)})
    results["warnings as errors"] = errors

    # Stored defaults are never used in binding.
    @case("calls with defaults")
    def _():
        out = {}
        for attr, value in [("__defaults__", ("a/b",)),
                            ("__kwdefaults__", {V.PARAMETER: "a/b"})]:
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
            lost = raised_type(lambda: pickle.dumps(f))
            m.renamed = f
            try:
                found = pickle.loads(pickle.dumps(f)) is f
            finally:
                del m.renamed
            out = {"reduce": f.__reduce__(),
                   "repr": repr(f) == V.repr_text("renamed", host_pointer(f)),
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
                    "repr": repr(f) == V.repr_text(V.FUNCTION_NAME, host_pointer(f)),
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
        out["restored"] = [f.__dict__ is old, raised_type(lambda: f.bar)]
        return out

    # The stored value is owned: visited by the collector.
    @case("stored values are visited")
    def _():
        out = {}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for attr, expr in STORED:
                value = sample(expr)
                old = getattr(f, attr)
                setattr(f, attr, value)
                out[attr] = any(r is value for r in gc.get_referents(f))
                setattr(f, attr, old)
        return out

    return results


# ---------------------------------------------------------------------------
# No instance can be made from Python code, so no half-filled one is reachable.

# label: attempt(the function type, a subclass of it)
INSTANCE_ATTEMPTS = {
    "type()": lambda FT, G: FT(),
    "type(arg)": lambda FT, G: FT("a/b"),
    "subclass()": lambda FT, G: G(),
    "subclass(arg)": lambda FT, G: G("a/b"),
    "object.__new__(type)": lambda FT, G: object.__new__(FT),
    "object.__new__(subclass)": lambda FT, G: object.__new__(G),
    "type.__new__": lambda FT, G: FT.__new__(FT),
    "subclass.__new__": lambda FT, G: G.__new__(G),
}


def instances(m):
    f = m.get_version_path
    FT = type(f)

    class G(FT):
        pass

    results = {}
    for label, attempt in INSTANCE_ATTEMPTS.items():
        try:
            made = attempt(FT, G)
        except BaseException as e:
            results[label] = type(e).__name__
        else:
            results[label] = "made " + type(made).__name__
            del made
    gc.collect()
    found = [o for o in gc.get_objects() if isinstance(o, FT)]
    results["instances"] = [len(found), all(o is f for o in found)]
    return results


# ---------------------------------------------------------------------------
# The end of the object: freed by reference counting, or by the cycle
# detector when it is reachable only through what it owns.  Each drops the
# module's only reference to the function, so each runs in a process of its own.
# The first and the last do the same to a function the host makes for
# module-level code (host_function below): the module's function is freed as
# the host frees its own.

def host_function():
    """A module-level function of the host's own; each test that frees one
    takes it from this module's globals."""


def host_function_of_this_module():
    return sys.modules[__name__], "host_function"


def end_by_refcount(owner, name):
    """Drops owner.name, its only reference; whether that freed it."""
    f = getattr(owner, name)
    called = []
    r = weakref.ref(f, lambda ref: called.append(ref is r))
    delattr(owner, name)
    del f
    return {"freed": r() is None, "callback": called}


def freed_by_refcount(m):
    f = m.get_version_path
    # Make every lazily made value and stored field exist before the end.
    [f.__name__, f.__doc__, f._is_coroutine, f.__dict__, f.__annotations__]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        f.__defaults__, f.__kwdefaults__ = ("a/b",), {V.PARAMETER: "a/b"}
    f.__qualname__, f.__name__ = "gone", "gone"
    del f
    return {"function": end_by_refcount(m, "get_version_path"),
            "host's function": end_by_refcount(*host_function_of_this_module())}


def freed_by_cycle(m):
    f = m.get_version_path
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
    alive = r() is not None
    gc.collect()
    return {"alive before collection": alive, "freed": r() is None}


def end_starting_a_collection(owner, name):
    """Drops owner.name, its only reference, with code that starts the cycle
    detector while it is freed, which must no longer see the dying function."""
    f = getattr(owner, name)
    results = {}

    class CollectsWhenFreed:
        def __del__(self):
            results["collected"] = gc.collect() >= 0

    f.held = CollectsWhenFreed()
    r = weakref.ref(f)
    delattr(owner, name)
    del f
    results["freed"] = r() is None
    return results


def freed_during_collection(m):
    return {"function": end_starting_a_collection(m, "get_version_path"),
            "host's function": end_starting_a_collection(*host_function_of_this_module())}


FREEING = {"refcount": freed_by_refcount, "cycle": freed_by_cycle,
           "collection": freed_during_collection}


# ---------------------------------------------------------------------------
# A cleared function stays readable (see the test).

def cleared_function_reads(m):
    """What a finalizer run by the collector reads from the function it cleared."""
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

    # The classes live only in the cycle, once this returns.
    def make_cycle(function):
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

    make_cycle(function)
    del function
    gc.collect()
    return seen


# ---------------------------------------------------------------------------
# The scenarios: scenario.run("function_object_cases.imported", function=NAME)
# runs one group above on the freshly imported module.

def imported(function):
    """Imports tav.version and returns what this module's `function` gives
    for it."""
    import tav.version as m
    return globals()[function](m)


def rebuilt():
    """A Python function built from the function's code object, called: what
    its placeholder bytecode raises."""
    import tav.version as m
    function = types.FunctionType(m.get_version_path.__code__, m.__dict__)
    try:
        function("/a/b")
    except Exception as exc:
        return describe(exc)
    return "no exception"

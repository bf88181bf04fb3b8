"""Every way into get_version_path and its function object, as a table.

Runs inside a scenario child (the main suite's leak check and the leak,
allocation-failure and thread legs all drive the same table).  Each path has
a setup and a teardown, which change the module's globals or builtins around
the call and put them back, and a call that is the part under test; `expect`
is the outcome the call must give: ("ok", value) or (exception type name,
message, module traceback entries as vocabulary.module_entries gives them).
"""
import array
import builtins
import copy
import ctypes
import functools
import gc
import inspect
import itertools
import pathlib
import pickle
import re
import sys
import types
import warnings
import weakref

import vocabulary as V
from vocabulary import (BINDING, IN_BODY, NO_OS, count_message, module_entries,
                        multiple_message, result_message, type_message, unexpected_message)

FILE = "/srv/app/tav/version.so"
RESULT = "/srv/app/tav/_version.txt"


class Name(str):
    """A keyword name that is a str subclass: reaches the rich-compare pass."""


class AlwaysEqual(str):
    """A keyword name that compares equal to every name."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class EqRaises(str):
    """A keyword name whose comparison fails."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise LookupError("no comparison")


class Holder:
    """A class that stores the function as an attribute (method binding)."""


class AttributeErrorKind(AttributeError):
    pass


def runtime(text):
    """An equal string that is not the interned literal."""
    return "".join(list(text))


# An os.path made of built-ins only, so that a call through it runs no Python
# frame; for FILE it gives what posixpath gives.
C_PATH = types.SimpleNamespace(dirname=functools.partial(re.compile(r"/[^/]*\Z").sub, ""),
                               join="{}/{}".format, normpath=str)
C_OS = types.SimpleNamespace(path=C_PATH)


def fake_os(**path_functions):
    """An os stand-in whose path has the given functions (C_PATH's otherwise)."""
    path = types.SimpleNamespace(**vars(C_PATH))
    for name, fn in path_functions.items():
        setattr(path, name, fn)
    return types.SimpleNamespace(path=path)


def raise_os_error(p):
    raise OSError("dirname failed")


class Context:
    """What the paths work on: the module, its function and native entry points."""

    def __init__(self, v):
        self.v = v
        self.f = v.get_version_path
        self.g = v.__dict__
        self.os = v.os
        self.name = self.f.__name__
        self.qualname = self.f.__qualname__
        self.doc = self.f.__doc__
        self.annotations = self.f.__annotations__
        self.code = self.f.__code__
        self.holder = Holder()
        self.holder_class = Holder
        Holder.method = self.f
        api = ctypes.pythonapi
        self.vectorcall = api.PyObject_Vectorcall
        self.vectorcall.restype = ctypes.py_object
        self.vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t,
                                    ctypes.c_void_p]
        # Argument vectors with one spare slot in front for the offset flag.
        self.args_1 = (ctypes.py_object * 2)(None, FILE)
        self.args_2 = (ctypes.py_object * 3)(None, FILE, FILE)
        self.kw_one = ("py_file_path",)
        self.kw_int = (42,)
        self.kw_twice = ("py_file_path", runtime("py_file_path"))
        self.kw_file = ("file",)
        # Made here, not in the path: under an allocation failure the host's
        # debug build asserts in the error exit of a str subclass's creation.
        self.every_name = AlwaysEqual("x")

    def native(self, args, nargs, kwnames=None, offset=False):
        """PyObject_Vectorcall(f, args, nargs, kwnames) as a native caller makes it."""
        base = ctypes.addressof(args) + ctypes.sizeof(ctypes.py_object)
        flag = (1 << 63) if offset else 0
        kw = id(kwnames) if kwnames is not None else None
        return self.vectorcall(self.f, base, nargs | flag, kw)


PATHS = []


def path(name, expect, setup=None, teardown=None):
    def register(call):
        PATHS.append(types.SimpleNamespace(name=name, call=call, expect=expect,
                                           setup=setup, teardown=teardown))
        return call
    return register


def ok(value=RESULT):
    return ("ok", value)


def err(kind, message, entries=()):
    return (kind, message, V.pairs(entries))


# -- calls and argument binding --------------------------------------------

path("positional", ok())(lambda c: c.f(FILE))
path("keyword", ok())(lambda c: c.f(py_file_path=FILE))
path("keyword built at run time", ok())(lambda c: c.f(**{runtime("py_file_path"): FILE}))
path("keyword str subclass", ok())(lambda c: c.f(**{Name("py_file_path"): FILE}))
path("no argument", err("TypeError", count_message(0), BINDING))(lambda c: c.f())
path("two positional", err("TypeError", count_message(2), BINDING))(lambda c: c.f(FILE, FILE))
path("three positional", err("TypeError", count_message(3), BINDING))(
    lambda c: c.f(FILE, FILE, FILE))
path("two positional and keyword", err("TypeError", count_message(2), BINDING))(
    lambda c: c.f(FILE, FILE, py_file_path=FILE))
path("unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(file=FILE))
path("positional and unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(FILE, file=FILE))
path("unexpected keyword built at run time", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(**{runtime("file"): FILE}))
path("unexpected keyword str subclass", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(**{Name("file"): FILE}))
path("multiple values", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f(FILE, py_file_path=FILE))
path("multiple values built at run time", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f(FILE, **{runtime("py_file_path"): FILE}))
path("multiple values str subclass", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f(FILE, **{Name("py_file_path"): FILE}))
path("keyword equal to every name", ok())(lambda c: c.f(**{c.every_name: FILE}))
path("keyword comparison raises", err("LookupError", "no comparison", BINDING))(
    lambda c: c.f(**{EqRaises("py_file_path"): FILE}))

# -- the type and result tests ----------------------------------------------

path("argument None", err("TypeError", type_message("NoneType")))(lambda c: c.f(None))
path("argument bytes", err("TypeError", type_message("bytes")))(lambda c: c.f(b"x"))
path("argument int by keyword", err("TypeError", type_message("int")))(
    lambda c: c.f(py_file_path=42))
path("argument path object", err("TypeError", type_message("PurePosixPath")))(
    lambda c: c.f(pathlib.PurePosixPath(FILE)))
path("argument str subclass", err("TypeError", type_message("Name", subclass=True)))(
    lambda c: c.f(Name(FILE)))


def rebind_os(obj):
    def setup(c):
        c.g["os"] = obj
    return setup


def restore_os(c):
    c.g["os"] = c.os


def delete_os(c):
    del c.g["os"]


def delete_os_builtin_os(c):
    del c.g["os"]
    builtins.os = c.os


def restore_os_builtin(c):
    del builtins.os
    c.g["os"] = c.os


def builtins_getattr(exc):
    def getattr_hook(name):
        raise exc(name)

    def setup(c):
        del c.g["os"]
        builtins.__getattr__ = getattr_hook
    return setup


def restore_builtins_getattr(c):
    del builtins.__getattr__
    c.g["os"] = c.os


path("normpath gives None", ok(None), setup=rebind_os(fake_os(normpath=lambda p: None)),
     teardown=restore_os)(lambda c: c.f(FILE))
# Not a cached small int: a result kept by mistake shows in its count.
path("normpath gives int", err("TypeError", result_message("int"), IN_BODY),
     setup=rebind_os(fake_os(normpath=lambda p: 10 ** 30)), teardown=restore_os)(
    lambda c: c.f(FILE))
path("normpath gives str subclass", err("TypeError", result_message("Name"), IN_BODY),
     setup=rebind_os(fake_os(normpath=Name)), teardown=restore_os)(lambda c: c.f(FILE))
path("os rebound", ok("elsewhere/_version.txt"),
     setup=rebind_os(fake_os(dirname=lambda p: "elsewhere")), teardown=restore_os)(
    lambda c: c.f(FILE))
if V.leg_version() >= (3, 15):
    def lazy_os(c):
        """os bound by a lazy import: made once; each call's look-up resolves
        it (rebinding os to the module)."""
        if not hasattr(c, "lazy_os"):
            exec("lazy import os", c.g)
            c.lazy_os = c.g["os"]
        c.g["os"] = c.lazy_os

    path("os bound by a lazy import", ok(), setup=lazy_os, teardown=restore_os)(
        lambda c: (lazy_os(c), c.f(FILE))[1])
    path("os bound by a lazy import that cannot be resolved",
         err("ModuleNotFoundError", V.UNRESOLVABLE, IN_BODY),
         setup=lambda c: exec("lazy import no_such_module_of_tav as os", c.g),
         teardown=restore_os)(lambda c: c.f(FILE))
path("os without path", err("AttributeError", "'types.SimpleNamespace' object has no attribute 'path'", IN_BODY),
     setup=rebind_os(types.SimpleNamespace()), teardown=restore_os)(lambda c: c.f(FILE))
path("dirname raises", err("OSError", "dirname failed", IN_BODY),
     setup=rebind_os(fake_os(dirname=raise_os_error)), teardown=restore_os)(lambda c: c.f(FILE))
path("os deleted", err("NameError", NO_OS, IN_BODY),
     setup=delete_os, teardown=restore_os)(lambda c: c.f(FILE))
path("os from builtins", ok(), setup=delete_os_builtin_os, teardown=restore_os_builtin)(
    lambda c: c.f(FILE))
path("builtins look-up raises", err("KeyError", "'os'", IN_BODY),
     setup=builtins_getattr(KeyError), teardown=restore_builtins_getattr)(lambda c: c.f(FILE))
path("builtins look-up raises AttributeError subclass",
     err("NameError", NO_OS, IN_BODY),
     setup=builtins_getattr(AttributeErrorKind), teardown=restore_builtins_getattr)(
    lambda c: c.f(FILE))

# -- generic call slot and native vectorcall ----------------------------------

path("call slot positional", ok())(lambda c: type(c.f).__call__(c.f, FILE))
path("call slot keyword", ok())(lambda c: c.f.__call__(py_file_path=FILE))
path("call slot multiple values", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f.__call__(FILE, py_file_path=FILE))
path("call slot unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f.__call__(file=FILE))
path("call slot no argument", err("TypeError", count_message(0), BINDING))(
    lambda c: c.f.__call__())
path("call slot keyword not a string", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.f.__call__(**{42: FILE}))
path("call slot keyword not a string after a good one", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.f.__call__(**{"py_file_path": FILE, 42: FILE}))
path("native positional", ok())(lambda c: c.native(c.args_1, 1))
path("native positional with offset flag", ok())(lambda c: c.native(c.args_1, 1, offset=True))
path("native keyword", ok())(lambda c: c.native(c.args_1, 0, c.kw_one))
path("native keyword and positional", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.native(c.args_2, 1, c.kw_one))
path("native unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.native(c.args_1, 0, c.kw_file))
path("native keyword not a string",
     err("TypeError", V.NAMES_NOT_STRINGS, BINDING))(
    lambda c: c.native(c.args_1, 0, c.kw_int))
path("native keyword given twice", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.native(c.args_2, 0, c.kw_twice))
path("native two positional", err("TypeError", count_message(2), BINDING))(
    lambda c: c.native(c.args_2, 2))

# -- method binding, pickling, repr -------------------------------------------

path("class attribute is the function", ok(True))(lambda c: c.holder_class.method is c.f)
path("called through the class", ok())(lambda c: c.holder_class.method(FILE))
path("called through an instance", err("TypeError", type_message("Holder")))(
    lambda c: c.holder.method())
path("instance and argument", err("TypeError", count_message(2), BINDING))(
    lambda c: c.holder.method(FILE))
path("bound method", err("TypeError", type_message("Holder")))(
    lambda c: types.MethodType.__call__(c.holder.method))
path("descriptor get", ok([True, True]))(
    lambda c: [type(c.f).__get__(c.f, None, c.holder_class) is c.f,
               type(c.f).__get__(c.f, c.holder, c.holder_class).__self__ is c.holder])
path("pickle", ok(True))(lambda c: pickle.loads(pickle.dumps(c.f)) is c.f)
path("copy", ok(True))(lambda c: copy.copy(c.f) is c.f and copy.deepcopy(c.f) is c.f)
path("reduce", ok(V.FUNCTION_NAME))(lambda c: c.f.__reduce__(1, 2))
path("reduce with keyword",
     err("TypeError", V.REDUCE_NO_KEYWORDS))(
    lambda c: c.f.__reduce__(x=1))
path("repr", ok(True))(
    lambda c: repr(c.f) == V.repr_text(V.FUNCTION_NAME, "%#x" % id(c.f)))
path("signature", ok(V.SIGNATURE))(lambda c: str(inspect.signature(c.f)))
path("weak reference", ok(True))(lambda c: weakref.ref(c.f)() is c.f)
path("gc referents", ok(True))(lambda c: c.g in gc.get_referents(c.f))

# -- attributes -----------------------------------------------------------------


ATTRIBUTE_NAMES = tuple(a.name for a in V.FUNCTION_ATTRIBUTES)


def attribute_reads(c):
    # No comprehension: this runs under faults (see faults.py).
    views = [None] * len(ATTRIBUTE_NAMES)
    for i, name in enumerate(ATTRIBUTE_NAMES):
        value = getattr(c.f, name)
        views[i] = [type(value).__name__, V.read_view(value, c.v)]
    return views


path("attribute reads", ok([a.initial for a in V.FUNCTION_ATTRIBUTES]))(attribute_reads)


def restore_names(c):
    c.f.__name__ = c.name
    c.f.__qualname__ = c.qualname


def set_names(c):
    c.f.__name__ = runtime("renamed")
    c.f.func_name = Name("renamed")
    c.f.__qualname__ = runtime("Holder.renamed")
    return [c.f.__name__, type(c.f.__name__).__name__, c.f.__reduce__(),
            repr(c.f) == V.repr_text("Holder.renamed", "%#x" % id(c.f))]


path("set names", ok(["renamed", "Name", "Holder.renamed", True]), teardown=restore_names)(
    set_names)

def restore_doc(c):
    c.f.__doc__ = c.doc
    c.f.__module__ = V.MODULE_NAME


def set_doc(c):
    f = c.f
    f.__doc__ = 42
    first = f.func_doc
    del f.func_doc
    second = f.__doc__
    f.__module__ = runtime("elsewhere")
    third = f.__module__
    del f.__module__
    return [first, second, third, f.__module__]


path("set and delete doc and module", ok([42, None, "elsewhere", None]), teardown=restore_doc)(
    set_doc)


def restore_annotations(c):
    c.f.__annotations__ = c.annotations


def set_annotations(c):
    f = c.f
    f.__annotations__ = {"a": 1}
    first = f.__annotations__
    f.__annotations__ = None
    second = f.__annotations__
    del f.__annotations__
    third = f.__annotations__
    return [first, second, third, third is f.__annotations__]


path("set and delete annotations", ok([{"a": 1}, {}, {}, True]), teardown=restore_annotations)(
    set_annotations)


def set_defaults(c):
    f = c.f
    f.__defaults__ = (1,)
    f.func_defaults = (2,)
    first = f.__defaults__
    del f.__defaults__
    f.__kwdefaults__ = {"py_file_path": 1}
    second = f.__kwdefaults__
    del f.__kwdefaults__
    f.__kwdefaults__ = None
    return [first, f.__defaults__, second, f.__kwdefaults__]


path("set and delete defaults", ok([(2,), None, {"py_file_path": 1}, None]))(set_defaults)
path("defaults unused in calls", err("TypeError", count_message(0), BINDING),
     setup=lambda c: setattr(c.f, "__defaults__", (FILE,)),
     teardown=lambda c: setattr(c.f, "__defaults__", None))(lambda c: c.f())


def warning_as_error(attr, value):
    def call(c):
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            setattr(c.f, attr, value)
    return call


path("defaults warning as error", err("RuntimeWarning", V.defaults_warning("__defaults__")))(
    warning_as_error("__defaults__", (1,)))
path("kwdefaults warning as error", err("RuntimeWarning", V.defaults_warning("__kwdefaults__")))(
    warning_as_error("__kwdefaults__", None))
path("defaults kept after refused store", ok([None, None]))(
    lambda c: [c.f.__defaults__, c.f.__kwdefaults__])

def refused_stores():
    """A path for every refused store of an int, and every refused deletion, of the table."""
    for a in V.FUNCTION_ATTRIBUTES:
        refused, _ = V.store_outcome(a, 42)
        if refused:
            path("set %s to int" % a.name, err(*refused))(
                lambda c, name=a.name: setattr(c.f, name, 42))
        refused, _ = V.store_outcome(a, deletion=True)
        if refused:
            path("delete %s" % a.name, err(*refused))(lambda c, name=a.name: delattr(c.f, name))


refused_stores()


def restore_dict(c):
    c.f.__dict__ = {}


def instance_dict(c):
    f = c.f
    f.extra = runtime("value")
    first = f.extra
    f.func_dict = {"other": 1}
    second = f.other
    del f.other
    return [first, second, dict(f.__dict__), hasattr(f, "extra")]


path("instance dict", ok(["value", 1, {}, False]), teardown=restore_dict)(instance_dict)
path("missing attribute", err("AttributeError", V.no_attribute("missing")))(
    lambda c: c.f.missing)
path("delete missing attribute", err("AttributeError", V.no_attribute("missing")))(
    lambda c: delattr(c.f, "missing"))
path("instantiate the type", err("TypeError", V.CANNOT_INSTANTIATE))(
    lambda c: type(c.f)())
path("set a type attribute", err("TypeError", V.immutable_type("x")))(
    lambda c: setattr(type(c.f), "x", 1))
path("function rebuilt from the code object",
     err("UnboundLocalError", V.UNBOUND_PARAMETER,
         [V.entry(V.FUNCTION_NAME, V.placeholder_raise_line(V.leg_version()))]))(
    lambda c: types.FunctionType(c.f.__code__, c.g)(FILE))


def outcome(p, c):
    """The outcome of one call of path p, in the form of p.expect."""
    try:
        value = p.call(c)
    except Exception as exc:
        return (type(exc).__name__, str(exc), module_entries(exc))
    return ("ok", value)


def drive(p, c):
    """One full round of path p: setup, call, teardown; the outcome of the call."""
    if p.setup:
        p.setup(c)
    try:
        return outcome(p, c)
    finally:
        if p.teardown:
            p.teardown(c)


_SINGLETONS = (None, True, False, Ellipsis, NotImplemented)


def shared_by_all(obj):
    """The singletons and the cached small ints: any code moves their counts."""
    return any(obj is s for s in _SINGLETONS) or type(obj) is int and -5 <= obj <= 256


def named_objects(p, c):
    """The objects that outlive path p's calls: what the Context holds (the
    function, its attribute values, os, the module's dict), os.path, FILE, and
    whatever the path's functions hold or name (constants, closure cells, module
    globals, Context attributes), followed into tuples, lists, namespaces and
    functions."""
    found = {}

    def add(obj):
        if shared_by_all(obj) or id(obj) in found:
            return
        found[id(obj)] = obj
        if isinstance(obj, (tuple, list)):
            for item in obj:
                add(item)
        elif isinstance(obj, types.SimpleNamespace):
            for item in vars(obj).values():
                add(item)
        elif isinstance(obj, types.FunctionType):
            for cell in obj.__closure__ or ():
                add(cell.cell_contents)
            add_code(obj.__code__, obj.__globals__)

    def add_code(code, module_globals):
        for const in code.co_consts:
            if isinstance(const, types.CodeType):
                add_code(const, module_globals)
            else:
                add(const)
        for name in code.co_names:
            for where in (module_globals, vars(c)):
                if name in where:
                    add(where[name])

    for obj in (*vars(c).values(), c.os.path, FILE, p.call, p.setup, p.teardown):
        add(obj)
    return list(found.values())


def _mark(marks, start, total, tracked):
    """Writes the reference total (0 without one), the allocated blocks and each
    tracked object's reference count into marks from `start` on.  A function of
    its own, so that its locals are gone before the next mark."""
    marks[start] = total() if total else 0
    marks[start + 1] = sys.getallocatedblocks()
    for i, obj in enumerate(tracked):
        marks[start + 2 + i] = sys.getrefcount(obj)


def measure(p, c, rounds, warm, iterations):
    """Path p driven `warm` times, then `rounds` rounds of `iterations` times,
    and more rounds while the last one moved a count by half of one per run or
    more (counts.left_behind), up to counts.max_rounds: the host's caches may
    still be settling after the warm-up (pickle's round trip fills the type
    attribute cache, some dozens of blocks a round for a while); a leak never
    settles.

    Gives the first outcome, an outcome that differed (or None), and for each
    round the change since the warm-up: of the reference total (None without a
    debug interpreter), of the allocated blocks, and of the reference count of
    each object the path names, for those that changed ("objects").
    """
    import counts
    tracked = named_objects(p, c)
    total = getattr(sys, "gettotalrefcount", None)
    width = 2 + len(tracked)
    most = max(rounds, counts.max_rounds(iterations))
    marks = array.array("q", bytes(8 * width * (most + 1)))
    first = drive(p, c)
    changed = None

    def settled(r):
        start, before = r * width, (r - 1) * width
        return not any(counts.left_behind(marks[start + i] - marks[before + i], iterations)
                       for i in range(width))

    r = 0
    while True:
        # repeat(): no loop counter whose int object would show up in the counts.
        for _ in itertools.repeat(None, iterations if r else warm):
            if drive(p, c) != first:
                changed = repr(drive(p, c))
        gc.collect()
        _mark(marks, r * width, total, tracked)
        if r >= rounds and (r == most or settled(r)):
            break
        r += 1

    def change(column):
        return [marks[i * width + column] - marks[column] for i in range(1, r + 1)]

    objects = {}
    for i, obj in enumerate(tracked):
        if any(change(2 + i)):
            objects[repr(obj)[:80]] = change(2 + i)
    return {"outcome": first, "changed": changed, "refs": change(0) if total else None,
            "blocks": change(1), "objects": objects}


def plain(obj):
    """obj as it comes back through JSON (tuples become lists)."""
    return [plain(x) for x in obj] if isinstance(obj, (list, tuple)) else obj


def kept(p, got, iterations):
    """What measure()'s result `got` for path p, in rounds of `iterations`
    runs, shows left behind: {} when nothing."""
    # The host's caches may settle for some rounds (measure() goes on until
    # one does), and may hold a reference to a name the path looks up: the
    # last round decides (counts.last_round_left).
    import counts
    out = {}
    if got["refs"] is not None and counts.last_round_left(got["refs"], iterations):
        out["refs"] = got["refs"]
    objects = {name: changes for name, changes in got["objects"].items()
               if counts.last_round_left(changes, iterations)}
    if objects:
        out["objects"] = objects
    if counts.last_round_left(got["blocks"], iterations):
        out["blocks"] = got["blocks"]
    return out


NAMES = [p.name for p in PATHS]
assert len(set(NAMES)) == len(NAMES), "path names must be unique"

"""Every way into get_version_path and its function object, as one table of
cases, with the helpers they use.

The main suite runs every case once (tests/test_call_binding.py); the legs
that run a case many times (references, allocation failure: call_paths.py,
faults.py) drive the cases marked `repeated`, the others are the call results
that only the real os.path gives and the native callers whose arguments a
call builds.  Each case has a setup and a teardown, which change the module's
globals or builtins around the call and put them back, and a call that is the
part under test; `expect` is the outcome the call must give: ("ok", value) or
(exception type name, message, module traceback entries as
vocabulary.module_entries gives them).
"""
import builtins
import copy
import ctypes
import functools
import gc
import inspect
import pathlib
import pickle
import re
import types
import warnings
import weakref

import vocabulary as V
from vocabulary import (BINDING, IN_BODY, NO_OS, count_message, module_entries,
                        multiple_message, result_message, type_message, unexpected_message)

FILE = "/srv/app/tav/version.so"
RESULT = "/srv/app/tav/_version.txt"


class S(str):
    """A str subclass: as a keyword name it reaches the rich-compare pass."""


class S2(S):
    pass


class AlwaysEqual(str):
    """A keyword name that compares equal to every name."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class RaisingEqual(str):
    """A keyword name whose comparison fails."""
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("compared")


class LeavesStrOut(type):
    def mro(cls):
        return (cls, object)


class StrOutOfOrder(str, metaclass=LeavesStrOut):
    """A str subclass whose method resolution order does not list str."""


class Holder:
    """A class that stores the function as an attribute (method binding)."""


class AttributeErrorKind(AttributeError):
    pass


def runtime(text):
    """An equal string that is not the interned literal: keyword matching's slow path."""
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


# The offset flag of a vectorcall's argument count: the callee may use the
# slot before the arguments.
OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


class Context:
    """What the cases work on: the module, its function and native entry points."""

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
        self.pyobject_vectorcall = api.PyObject_Vectorcall
        self.pyobject_vectorcall.restype = ctypes.py_object
        self.pyobject_vectorcall.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_size_t,
                                             ctypes.c_void_p]
        self.pyobject_call = api.PyObject_Call
        self.pyobject_call.restype = ctypes.py_object
        self.pyobject_call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
        # Argument vectors with one spare slot in front for the offset flag,
        # made here: the repeated cases allocate nothing of their own.
        self.args_1 = (ctypes.py_object * 2)(None, FILE)
        self.args_2 = (ctypes.py_object * 3)(None, FILE, FILE)
        self.kw_one = ("py_file_path",)
        self.kw_int = (42,)
        self.kw_twice = ("py_file_path", runtime("py_file_path"))
        self.kw_file = ("file",)
        # Made here, not in the case: under an allocation failure the host's
        # debug build asserts in the error exit of a str subclass's creation.
        self.every_name = AlwaysEqual("x")

    def native(self, args, nargs, kwnames=None, offset=False):
        """PyObject_Vectorcall(f, args, nargs, kwnames) as a native caller makes
        it, args an argument vector with the spare slot in front."""
        base = ctypes.addressof(args) + ctypes.sizeof(ctypes.py_object)
        kw = id(kwnames) if kwnames is not None else None
        return self.pyobject_vectorcall(self.f, base, nargs | (OFFSET if offset else 0), kw)

    def vectorcall(self, values, kwnames=None, offset=False):
        """A native caller: positional values then keyword values, with kwnames."""
        array = (ctypes.py_object * (len(values) + 1))(None, *values)
        return self.native(array, len(values) - (len(kwnames) if kwnames else 0), kwnames,
                           offset)

    def call(self, target, args, kwargs):
        """PyObject_Call(target, args, kwargs): a dict of any keys."""
        return self.pyobject_call(target, args, kwargs)


CASES = []


def case(name, expect, setup=None, teardown=None, repeated=True):
    def register(call):
        CASES.append(types.SimpleNamespace(name=name, call=call, expect=expect, setup=setup,
                                           teardown=teardown, repeated=repeated))
        return call
    return register


def once(name, expect):
    """A case that the main suite runs once and the repeating legs leave out."""
    return case(name, expect, repeated=False)


def ok(value=RESULT):
    return ("ok", value)


def err(kind, message, entries=()):
    return (kind, message, V.pairs(entries))


# -- results against os.path ------------------------------------------------------

once("table bare name", ok("_version.txt"))(lambda c: c.f("version.so"))
once("table empty", ok("_version.txt"))(lambda c: c.f(""))
once("table trailing separator", ok("/a/b/_version.txt"))(lambda c: c.f("/a/b/"))
once("table parent folded", ok("b/_version.txt"))(lambda c: c.f("a/../b/x.cfg"))
once("table nonexistent", ok("/no/such/dir/at/all/_version.txt"))(
    lambda c: c.f("/no/such/dir/at/all/x.py"))
once("table root", ok("/_version.txt"))(lambda c: c.f("/"))
once("table dot", ok("_version.txt"))(lambda c: c.f("./x"))
once("table up", ok("../_version.txt"))(lambda c: c.f("../x"))
once("table doubled separators", ok("a/b/_version.txt"))(lambda c: c.f("a//b///c"))
once("table two leading separators", ok("//x/_version.txt"))(lambda c: c.f("//x/y"))
once("table non-ascii", ok("/d\u00e9/\u00fcn\u00ef/_version.txt"))(
    lambda c: c.f("/d\u00e9/\u00fcn\u00ef/\u20ac.py"))

# -- calls and argument binding --------------------------------------------

case("positional", ok())(lambda c: c.f(FILE))
case("keyword", ok())(lambda c: c.f(py_file_path=FILE))
case("keyword built at run time", ok())(lambda c: c.f(**{runtime("py_file_path"): FILE}))
case("keyword str subclass", ok())(lambda c: c.f(**{S("py_file_path"): FILE}))
case("no argument", err("TypeError", count_message(0), BINDING))(lambda c: c.f())
case("two positional", err("TypeError", count_message(2), BINDING))(lambda c: c.f(FILE, FILE))
case("three positional", err("TypeError", count_message(3), BINDING))(
    lambda c: c.f(FILE, FILE, FILE))
once("four positional", err("TypeError", count_message(4), BINDING))(
    lambda c: c.f("a", "b", "c", "d"))
once("four positional again", err("TypeError", count_message(4), BINDING))(
    lambda c: c.f("a", "b", "c", "d"))
case("two positional and keyword", err("TypeError", count_message(2), BINDING))(
    lambda c: c.f(FILE, FILE, py_file_path=FILE))
once("count wins over unknown keyword", err("TypeError", count_message(2), BINDING))(
    lambda c: c.f("a", "b", file="c"))
case("unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(file=FILE))
case("positional and unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(FILE, file=FILE))
case("unexpected keyword built at run time", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(**{runtime("file"): FILE}))
case("unexpected keyword str subclass", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(**{S("file"): FILE}))
once("first failing keyword decides", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(file="b", other="c"))
once("unknown after bound keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f(py_file_path="a", file="b"))
once("longer name", err("TypeError", unexpected_message("py_file_paths"), BINDING))(
    lambda c: c.f(py_file_paths="a"))
once("shorter name", err("TypeError", unexpected_message("py_file_pat"), BINDING))(
    lambda c: c.f(py_file_pat="a"))
once("other case", err("TypeError", unexpected_message("Py_file_path"), BINDING))(
    lambda c: c.f(Py_file_path="a"))
once("wider characters", err("TypeError", unexpected_message("py_file_pat\u0127"), BINDING))(
    lambda c: c.f(**{"py_file_pat\u0127": "a"}))
once("unknown str subclass name", err("TypeError", unexpected_message("nope"), BINDING))(
    lambda c: c.f(**{S("nope"): "a"}))
case("multiple values", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f(FILE, py_file_path=FILE))
case("multiple values built at run time", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f(FILE, **{runtime("py_file_path"): FILE}))
case("multiple values str subclass", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f(FILE, **{S("py_file_path"): FILE}))
# Rich equality decides for subclass names.
case("keyword equal to every name", ok())(lambda c: c.f(**{c.every_name: FILE}))
case("keyword comparison raises", err("ZeroDivisionError", "compared", BINDING))(
    lambda c: c.f(**{RaisingEqual("py_file_path"): FILE}))
once("comparison raises after positional", err("ZeroDivisionError", "compared", BINDING))(
    lambda c: c.f("a", **{RaisingEqual("py_file_path"): "b"}))

# -- the type and result tests: no traceback entry, the note only for str subclasses

case("argument None", err("TypeError", type_message("NoneType")))(lambda c: c.f(None))
case("argument bytes", err("TypeError", type_message("bytes")))(lambda c: c.f(b"x"))
case("argument int by keyword", err("TypeError", type_message("int")))(
    lambda c: c.f(py_file_path=42))
case("argument path object", err("TypeError", type_message("PurePosixPath")))(
    lambda c: c.f(pathlib.PurePosixPath(FILE)))
case("argument str subclass", err("TypeError", type_message("S", subclass=True)))(
    lambda c: c.f(S(FILE)))
once("type path", err("TypeError", type_message("PosixPath")))(
    lambda c: c.f(pathlib.PosixPath("/a/b")))
once("type int", err("TypeError", type_message("int")))(lambda c: c.f(7))
once("type keyword None", err("TypeError", type_message("NoneType")))(
    lambda c: c.f(py_file_path=None))
once("type deeper str subclass", err("TypeError", type_message("S2", subclass=True)))(
    lambda c: c.f(S2("/a/b")))
once("type str subclass by keyword", err("TypeError", type_message("S", subclass=True)))(
    lambda c: c.f(py_file_path=S("/a/b")))
once("type str subclass through vectorcall", err("TypeError", type_message("S", subclass=True)))(
    lambda c: c.vectorcall([S("/a/b")]))
once("type str subclass whose order leaves str out", err("TypeError", type_message("StrOutOfOrder")))(
    lambda c: c.f(StrOutOfOrder("/a/b")))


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


case("normpath gives None", ok(None), setup=rebind_os(fake_os(normpath=lambda p: None)),
     teardown=restore_os)(lambda c: c.f(FILE))
# Not a cached small int: a result kept by mistake shows in its count.
case("normpath gives int", err("TypeError", result_message("int"), IN_BODY),
     setup=rebind_os(fake_os(normpath=lambda p: 10 ** 30)), teardown=restore_os)(
    lambda c: c.f(FILE))
case("normpath gives str subclass", err("TypeError", result_message("S"), IN_BODY),
     setup=rebind_os(fake_os(normpath=S)), teardown=restore_os)(lambda c: c.f(FILE))
case("os rebound", ok("elsewhere/_version.txt"),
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

    case("os bound by a lazy import", ok(), setup=lazy_os, teardown=restore_os)(
        lambda c: (lazy_os(c), c.f(FILE))[1])
    case("os bound by a lazy import that cannot be resolved",
         err("ModuleNotFoundError", V.UNRESOLVABLE, IN_BODY),
         setup=lambda c: exec("lazy import no_such_module_of_tav as os", c.g),
         teardown=restore_os)(lambda c: c.f(FILE))
case("os without path", err("AttributeError", "'types.SimpleNamespace' object has no attribute 'path'", IN_BODY),
     setup=rebind_os(types.SimpleNamespace()), teardown=restore_os)(lambda c: c.f(FILE))
case("dirname raises", err("OSError", "dirname failed", IN_BODY),
     setup=rebind_os(fake_os(dirname=raise_os_error)), teardown=restore_os)(lambda c: c.f(FILE))
case("os deleted", err("NameError", NO_OS, IN_BODY),
     setup=delete_os, teardown=restore_os)(lambda c: c.f(FILE))
case("os from builtins", ok(), setup=delete_os_builtin_os, teardown=restore_os_builtin)(
    lambda c: c.f(FILE))
case("builtins look-up raises", err("KeyError", "'os'", IN_BODY),
     setup=builtins_getattr(KeyError), teardown=restore_builtins_getattr)(lambda c: c.f(FILE))
case("builtins look-up raises AttributeError subclass",
     err("NameError", NO_OS, IN_BODY),
     setup=builtins_getattr(AttributeErrorKind), teardown=restore_builtins_getattr)(
    lambda c: c.f(FILE))

# -- generic call slot and native vectorcall ----------------------------------

case("call slot positional", ok())(lambda c: type(c.f).__call__(c.f, FILE))
once("slot positional", ok("/a/_version.txt"))(lambda c: c.f.__call__("/a/b"))
case("call slot keyword", ok())(lambda c: c.f.__call__(py_file_path=FILE))
once("slot str subclass name", ok("/a/_version.txt"))(
    lambda c: c.f.__call__(**{S("py_file_path"): "/a/b"}))
case("call slot multiple values", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.f.__call__(FILE, py_file_path=FILE))
case("call slot unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.f.__call__(file=FILE))
case("call slot no argument", err("TypeError", count_message(0), BINDING))(
    lambda c: c.f.__call__())
once("slot two positional", err("TypeError", count_message(2), BINDING))(
    lambda c: c.f.__call__("a", "b"))
once("slot type test", err("TypeError", type_message("NoneType")))(
    lambda c: c.f.__call__(py_file_path=None))
case("call slot keyword not a string", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.f.__call__(**{42: FILE}))
case("call slot keyword not a string after a good one", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.f.__call__(**{"py_file_path": FILE, 42: FILE}))
once("slot native empty dict", ok("/a/_version.txt"))(
    lambda c: c.call(c.f.__call__, ("/a/b",), {}))
once("slot native keyword", ok("/a/_version.txt"))(
    lambda c: c.call(c.f.__call__, (), {"py_file_path": "/a/b"}))
once("slot native non-string key", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.call(c.f.__call__, (), {1: "/a/b"}))
once("slot native non-string key after a good one", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.call(c.f.__call__, (), {"py_file_path": "/a/b", 2: "x"}))
once("call non-string key", err("TypeError", V.KEYS_NOT_STRINGS))(
    lambda c: c.call(c.f, ("/a",), {1: "/a/b"}))
case("native positional", ok())(lambda c: c.native(c.args_1, 1))
case("native positional with offset flag", ok())(lambda c: c.native(c.args_1, 1, offset=True))
once("vectorcall empty names", ok("/a/_version.txt"))(lambda c: c.vectorcall(["/a/b"], ()))
once("vectorcall empty names count", err("TypeError", count_message(2), BINDING))(
    lambda c: c.vectorcall(["a", "b"], ()))
case("native keyword", ok())(lambda c: c.native(c.args_1, 0, c.kw_one))
once("vectorcall keyword offset flag", ok("/a/_version.txt"))(
    lambda c: c.vectorcall(["/a/b"], ("py_file_path",), offset=True))
case("native keyword and positional", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.native(c.args_2, 1, c.kw_one))
case("native unexpected keyword", err("TypeError", unexpected_message("file"), BINDING))(
    lambda c: c.native(c.args_1, 0, c.kw_file))
case("native keyword not a string", err("TypeError", V.NAMES_NOT_STRINGS, BINDING))(
    lambda c: c.native(c.args_1, 0, c.kw_int))
once("vectorcall bytes name", err("TypeError", V.NAMES_NOT_STRINGS, BINDING))(
    lambda c: c.vectorcall(["/a"], (b"py_file_path",)))
once("vectorcall int name after positional", err("TypeError", V.NAMES_NOT_STRINGS, BINDING))(
    lambda c: c.vectorcall(["/a", "/b"], (1,)))
once("vectorcall int name after bound keyword", err("TypeError", V.NAMES_NOT_STRINGS, BINDING))(
    lambda c: c.vectorcall(["/a", "/b"], ("py_file_path", 1)))
once("vectorcall int name first", err("TypeError", V.NAMES_NOT_STRINGS, BINDING))(
    lambda c: c.vectorcall(["/a", "/b"], (1, "py_file_path")))
once("vectorcall count before names", err("TypeError", count_message(2), BINDING))(
    lambda c: c.vectorcall(["/a", "/b", "/c"], (1,)))
case("native keyword given twice", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.native(c.args_2, 0, c.kw_twice))
once("vectorcall duplicate name", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.vectorcall(["/a", "/b"], ("py_file_path", "py_file_path")))
once("vectorcall duplicate subclass name", err("TypeError", multiple_message(), BINDING))(
    lambda c: c.vectorcall(["/a", "/b"], ("py_file_path", S("py_file_path"))))
case("native two positional", err("TypeError", count_message(2), BINDING))(
    lambda c: c.native(c.args_2, 2))

# -- method binding, pickling, repr -------------------------------------------

case("class attribute is the function", ok(True))(lambda c: c.holder_class.method is c.f)
case("called through the class", ok())(lambda c: c.holder_class.method(FILE))
case("called through an instance", err("TypeError", type_message("Holder")))(
    lambda c: c.holder.method())
case("instance and argument", err("TypeError", count_message(2), BINDING))(
    lambda c: c.holder.method(FILE))
case("bound method", err("TypeError", type_message("Holder")))(
    lambda c: types.MethodType.__call__(c.holder.method))
case("descriptor get", ok([True, True]))(
    lambda c: [type(c.f).__get__(c.f, None, c.holder_class) is c.f,
               type(c.f).__get__(c.f, c.holder, c.holder_class).__self__ is c.holder])
case("pickle", ok(True))(lambda c: pickle.loads(pickle.dumps(c.f)) is c.f)
case("copy", ok(True))(lambda c: copy.copy(c.f) is c.f and copy.deepcopy(c.f) is c.f)
case("reduce", ok(V.FUNCTION_NAME))(lambda c: c.f.__reduce__(1, 2))
case("reduce with keyword",
     err("TypeError", V.REDUCE_NO_KEYWORDS))(
    lambda c: c.f.__reduce__(x=1))
case("repr", ok(True))(
    lambda c: repr(c.f) == V.repr_text(V.FUNCTION_NAME, "%#x" % id(c.f)))
case("signature", ok(V.SIGNATURE))(lambda c: str(inspect.signature(c.f)))
case("weak reference", ok(True))(lambda c: weakref.ref(c.f)() is c.f)
case("gc referents", ok(True))(lambda c: c.g in gc.get_referents(c.f))

# -- attributes -----------------------------------------------------------------


ATTRIBUTE_NAMES = tuple(a.name for a in V.FUNCTION_ATTRIBUTES)


def attribute_reads(c):
    # No comprehension: this runs under faults (see faults.py).
    views = [None] * len(ATTRIBUTE_NAMES)
    for i, name in enumerate(ATTRIBUTE_NAMES):
        value = getattr(c.f, name)
        views[i] = [type(value).__name__, V.read_view(value, c.v)]
    return views


case("attribute reads", ok([a.initial for a in V.FUNCTION_ATTRIBUTES]))(attribute_reads)


def restore_names(c):
    c.f.__name__ = c.name
    c.f.__qualname__ = c.qualname


def set_names(c):
    c.f.__name__ = runtime("renamed")
    c.f.func_name = S("renamed")
    c.f.__qualname__ = runtime("Holder.renamed")
    return [c.f.__name__, type(c.f.__name__).__name__, c.f.__reduce__(),
            repr(c.f) == V.repr_text("Holder.renamed", "%#x" % id(c.f))]


case("set names", ok(["renamed", "S", "Holder.renamed", True]), teardown=restore_names)(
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


case("set and delete doc and module", ok([42, None, "elsewhere", None]), teardown=restore_doc)(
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


case("set and delete annotations", ok([{"a": 1}, {}, {}, True]), teardown=restore_annotations)(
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


case("set and delete defaults", ok([(2,), None, {"py_file_path": 1}, None]))(set_defaults)
case("defaults unused in calls", err("TypeError", count_message(0), BINDING),
     setup=lambda c: setattr(c.f, "__defaults__", (FILE,)),
     teardown=lambda c: setattr(c.f, "__defaults__", None))(lambda c: c.f())


def warning_as_error(attr, value):
    def call(c):
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            setattr(c.f, attr, value)
    return call


case("defaults warning as error", err("RuntimeWarning", V.defaults_warning("__defaults__")))(
    warning_as_error("__defaults__", (1,)))
case("kwdefaults warning as error", err("RuntimeWarning", V.defaults_warning("__kwdefaults__")))(
    warning_as_error("__kwdefaults__", None))
case("defaults kept after refused store", ok([None, None]))(
    lambda c: [c.f.__defaults__, c.f.__kwdefaults__])

def refused_stores():
    """A path for every refused store of an int, and every refused deletion, of the table."""
    for a in V.FUNCTION_ATTRIBUTES:
        refused, _ = V.store_outcome(a, 42)
        if refused:
            case("set %s to int" % a.name, err(*refused))(
                lambda c, name=a.name: setattr(c.f, name, 42))
        refused, _ = V.store_outcome(a, deletion=True)
        if refused:
            case("delete %s" % a.name, err(*refused))(lambda c, name=a.name: delattr(c.f, name))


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


case("instance dict", ok(["value", 1, {}, False]), teardown=restore_dict)(instance_dict)
case("missing attribute", err("AttributeError", V.no_attribute("missing")))(
    lambda c: c.f.missing)
case("delete missing attribute", err("AttributeError", V.no_attribute("missing")))(
    lambda c: delattr(c.f, "missing"))
case("instantiate the type", err("TypeError", V.CANNOT_INSTANTIATE))(
    lambda c: type(c.f)())
case("set a type attribute", err("TypeError", V.immutable_type("x")))(
    lambda c: setattr(type(c.f), "x", 1))
case("function rebuilt from the code object",
     err("UnboundLocalError", V.UNBOUND_PARAMETER,
         [V.entry(V.FUNCTION_NAME, V.placeholder_raise_line(V.leg_version()))]))(
    lambda c: types.FunctionType(c.f.__code__, c.g)(FILE))


# The module is untouched by all of the above.
once("still works", ok("/x/y/_version.txt"))(lambda c: c.f("/x/y/z"))


def call_outcome(call, c):
    """The outcome of call(c), in the form of a case's expect."""
    try:
        value = call(c)
    except Exception as exc:
        return (type(exc).__name__, str(exc), module_entries(exc))
    return ("ok", value)


def outcome(p, c):
    """The outcome of one call of case p."""
    return call_outcome(p.call, c)


def drive(p, c):
    """One full round of case p: setup, call, teardown; the outcome of the call."""
    if p.setup:
        p.setup(c)
    try:
        return outcome(p, c)
    finally:
        if p.teardown:
            p.teardown(c)


def plain(obj):
    """obj as it comes back through JSON (tuples become lists)."""
    return [plain(x) for x in obj] if isinstance(obj, (list, tuple)) else obj


def callers(names):
    """The cases `names` as the thread legs make them, each from many threads
    while others change os: {name: (its call of a Context, "path" for a case
    whose result some state of os gives, else the one outcome it must give)}."""
    by_name = {p.name: p for p in CASES}
    return {name: (by_name[name].call,
                   "path" if by_name[name].expect == ok() else by_name[name].expect)
            for name in names}


def outcomes():
    """Scenario: every case once, in order; {name: outcome}."""
    import tav.version as v
    c = Context(v)
    return {p.name: drive(p, c) for p in CASES}


NAMES = [p.name for p in CASES]
assert len(set(NAMES)) == len(NAMES), "case names must be unique"
REPEATED = [p for p in CASES if p.repeated]

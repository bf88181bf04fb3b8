"""Every way into get_version_path and its function object, as a table.

Runs inside a scenario child (the leak, allocation-failure and thread legs all
drive the same table).  Each path has a setup and a teardown, which change the
module's globals or builtins around the call and put them back, and a call
that is the part under test; `expect` is the outcome the call must give:
("ok", value) or (exception type name, message, module traceback entries),
with entries as (function label, line) pairs, outermost first.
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

from module_entries import module_entries

FILE = "/srv/app/tav/version.so"
RESULT = "/srv/app/tav/_version.txt"
LABEL = "tav.version.get_version_path"
BIND = ((LABEL, 4),)
BODY = ((LABEL, 5),)
NOTE = ("The argument check is stricter than PEP 484 asks: instances of subclasses"
        " of built-in types are refused. Passing such instances needs a build with"
        " argument typing from annotations switched off.")


def type_message(got, note=False):
    return ("Argument 'py_file_path' has incorrect type (expected str, got %s)%s"
            % (got, ". " + NOTE if note else ""))


def count_message(n):
    return "get_version_path() takes exactly 1 positional argument (%d given)" % n


def unexpected(name):
    return "get_version_path() got an unexpected keyword argument '%s'" % name


def multiple(name):
    return "get_version_path() got multiple values for keyword argument '%s'" % name


class Name(str):
    """A keyword name that is a str subclass: reaches the rich-compare pass."""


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
    return (kind, message, tuple(entries))


# -- calls and argument binding --------------------------------------------

path("positional", ok())(lambda c: c.f(FILE))
path("keyword", ok())(lambda c: c.f(py_file_path=FILE))
path("keyword built at run time", ok())(lambda c: c.f(**{runtime("py_file_path"): FILE}))
path("keyword str subclass", ok())(lambda c: c.f(**{Name("py_file_path"): FILE}))
path("no argument", err("TypeError", count_message(0), BIND))(lambda c: c.f())
path("two positional", err("TypeError", count_message(2), BIND))(lambda c: c.f(FILE, FILE))
path("three positional", err("TypeError", count_message(3), BIND))(
    lambda c: c.f(FILE, FILE, FILE))
path("two positional and keyword", err("TypeError", count_message(2), BIND))(
    lambda c: c.f(FILE, FILE, py_file_path=FILE))
path("unexpected keyword", err("TypeError", unexpected("file"), BIND))(
    lambda c: c.f(file=FILE))
path("positional and unexpected keyword", err("TypeError", unexpected("file"), BIND))(
    lambda c: c.f(FILE, file=FILE))
path("unexpected keyword built at run time", err("TypeError", unexpected("file"), BIND))(
    lambda c: c.f(**{runtime("file"): FILE}))
path("unexpected keyword str subclass", err("TypeError", unexpected("file"), BIND))(
    lambda c: c.f(**{Name("file"): FILE}))
path("multiple values", err("TypeError", multiple("py_file_path"), BIND))(
    lambda c: c.f(FILE, py_file_path=FILE))
path("multiple values built at run time", err("TypeError", multiple("py_file_path"), BIND))(
    lambda c: c.f(FILE, **{runtime("py_file_path"): FILE}))
path("multiple values str subclass", err("TypeError", multiple("py_file_path"), BIND))(
    lambda c: c.f(FILE, **{Name("py_file_path"): FILE}))
path("keyword comparison raises", err("LookupError", "no comparison", BIND))(
    lambda c: c.f(**{EqRaises("py_file_path"): FILE}))

# -- the type and result tests ----------------------------------------------

path("argument None", err("TypeError", type_message("NoneType")))(lambda c: c.f(None))
path("argument bytes", err("TypeError", type_message("bytes")))(lambda c: c.f(b"x"))
path("argument int by keyword", err("TypeError", type_message("int")))(
    lambda c: c.f(py_file_path=42))
path("argument path object", err("TypeError", type_message("PurePosixPath")))(
    lambda c: c.f(pathlib.PurePosixPath(FILE)))
path("argument str subclass", err("TypeError", type_message("Name", note=True)))(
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
path("normpath gives int", err("TypeError", "Expected str, got int", BODY),
     setup=rebind_os(fake_os(normpath=lambda p: 42)), teardown=restore_os)(lambda c: c.f(FILE))
path("normpath gives str subclass", err("TypeError", "Expected str, got Name", BODY),
     setup=rebind_os(fake_os(normpath=Name)), teardown=restore_os)(lambda c: c.f(FILE))
path("os rebound", ok("elsewhere/_version.txt"),
     setup=rebind_os(fake_os(dirname=lambda p: "elsewhere")), teardown=restore_os)(
    lambda c: c.f(FILE))
path("os without path", err("AttributeError", "'types.SimpleNamespace' object has no attribute 'path'", BODY),
     setup=rebind_os(types.SimpleNamespace()), teardown=restore_os)(lambda c: c.f(FILE))
path("dirname raises", err("OSError", "dirname failed", BODY),
     setup=rebind_os(fake_os(dirname=raise_os_error)), teardown=restore_os)(lambda c: c.f(FILE))
path("os deleted", err("NameError", "name 'os' is not defined", BODY),
     setup=delete_os, teardown=restore_os)(lambda c: c.f(FILE))
path("os from builtins", ok(), setup=delete_os_builtin_os, teardown=restore_os_builtin)(
    lambda c: c.f(FILE))
path("builtins look-up raises", err("KeyError", "'os'", BODY),
     setup=builtins_getattr(KeyError), teardown=restore_builtins_getattr)(lambda c: c.f(FILE))
path("builtins look-up raises AttributeError subclass",
     err("NameError", "name 'os' is not defined", BODY),
     setup=builtins_getattr(AttributeErrorKind), teardown=restore_builtins_getattr)(
    lambda c: c.f(FILE))

# -- generic call slot and native vectorcall ----------------------------------

path("call slot positional", ok())(lambda c: type(c.f).__call__(c.f, FILE))
path("call slot keyword", ok())(lambda c: c.f.__call__(py_file_path=FILE))
path("call slot multiple values", err("TypeError", multiple("py_file_path"), BIND))(
    lambda c: c.f.__call__(FILE, py_file_path=FILE))
path("call slot unexpected keyword", err("TypeError", unexpected("file"), BIND))(
    lambda c: c.f.__call__(file=FILE))
path("call slot no argument", err("TypeError", count_message(0), BIND))(
    lambda c: c.f.__call__())
path("call slot keyword not a string", err("TypeError", "keywords must be strings"))(
    lambda c: c.f.__call__(**{42: FILE}))
path("native positional", ok())(lambda c: c.native(c.args_1, 1))
path("native positional with offset flag", ok())(lambda c: c.native(c.args_1, 1, offset=True))
path("native keyword", ok())(lambda c: c.native(c.args_1, 0, c.kw_one))
path("native keyword and positional", err("TypeError", multiple("py_file_path"), BIND))(
    lambda c: c.native(c.args_2, 1, c.kw_one))
path("native unexpected keyword", err("TypeError", unexpected("file"), BIND))(
    lambda c: c.native(c.args_1, 0, c.kw_file))
path("native keyword not a string",
     err("TypeError", "get_version_path() keywords must be strings", BIND))(
    lambda c: c.native(c.args_1, 0, c.kw_int))
path("native keyword given twice", err("TypeError", multiple("py_file_path"), BIND))(
    lambda c: c.native(c.args_2, 0, c.kw_twice))
path("native two positional", err("TypeError", count_message(2), BIND))(
    lambda c: c.native(c.args_2, 2))

# -- method binding, pickling, repr -------------------------------------------

path("class attribute is the function", ok(True))(lambda c: c.holder_class.method is c.f)
path("called through the class", ok())(lambda c: c.holder_class.method(FILE))
path("called through an instance", err("TypeError", type_message("Holder")))(
    lambda c: c.holder.method())
path("instance and argument", err("TypeError", count_message(2), BIND))(
    lambda c: c.holder.method(FILE))
path("bound method", err("TypeError", type_message("Holder")))(
    lambda c: types.MethodType.__call__(c.holder.method))
path("descriptor get", ok([True, True]))(
    lambda c: [type(c.f).__get__(c.f, None, c.holder_class) is c.f,
               type(c.f).__get__(c.f, c.holder, c.holder_class).__self__ is c.holder])
path("pickle", ok(True))(lambda c: pickle.loads(pickle.dumps(c.f)) is c.f)
path("copy", ok(True))(lambda c: copy.copy(c.f) is c.f and copy.deepcopy(c.f) is c.f)
path("reduce", ok("get_version_path"))(lambda c: c.f.__reduce__(1, 2))
path("reduce with keyword",
     err("TypeError", "compiled_function.__reduce__() takes no keyword arguments"))(
    lambda c: c.f.__reduce__(x=1))
path("repr", ok(True))(
    lambda c: repr(c.f) == "<compiled_function get_version_path at %#x>" % id(c.f))
path("signature", ok("(py_file_path: 'str') -> 'str'"))(lambda c: str(inspect.signature(c.f)))
path("weak reference", ok(True))(lambda c: weakref.ref(c.f)() is c.f)
path("gc referents", ok(True))(lambda c: c.g in gc.get_referents(c.f))

# -- attributes -----------------------------------------------------------------


def attribute_reads(c):
    f = c.f
    return [f.__name__, f.func_name, f.__qualname__, f.__doc__, f.func_doc, f.__module__,
            f.__annotations__ is c.annotations, f.__defaults__, f.func_defaults,
            f.__kwdefaults__, f.__globals__ is c.g, f.func_globals is c.g, f.__closure__,
            f.func_closure, f.__code__ is f.func_code, f.__code__.co_name, dict(f.__dict__),
            dict(f.func_dict), f._is_coroutine]


path("attribute reads", ok(["get_version_path", "get_version_path", "get_version_path",
                            "get_version_path(str py_file_path: str) -> str",
                            "get_version_path(str py_file_path: str) -> str", "tav.version",
                            True, None, None, None, True, True, None, None, True,
                            "get_version_path", {}, {}, False]))(attribute_reads)


def restore_names(c):
    c.f.__name__ = c.name
    c.f.__qualname__ = c.qualname


def set_names(c):
    c.f.__name__ = runtime("renamed")
    c.f.func_name = Name("renamed")
    c.f.__qualname__ = runtime("Holder.renamed")
    return [c.f.__name__, type(c.f.__name__).__name__, c.f.__reduce__(),
            repr(c.f).startswith("<compiled_function Holder.renamed at ")]


path("set names", ok(["renamed", "Name", "Holder.renamed", True]), teardown=restore_names)(
    set_names)

for attr, message in [("__name__", "__name__ must be set to a string object"),
                      ("func_name", "__name__ must be set to a string object"),
                      ("__qualname__", "__qualname__ must be set to a string object")]:
    path("set %s to int" % attr, err("TypeError", message))(
        lambda c, attr=attr: setattr(c.f, attr, 42))
    path("delete %s" % attr, err("TypeError", message))(
        lambda c, attr=attr: delattr(c.f, attr))


def restore_doc(c):
    c.f.__doc__ = c.doc
    c.f.__module__ = "tav.version"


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
path("set annotations to list", err("TypeError", "__annotations__ must be set to a dict object"))(
    lambda c: setattr(c.f, "__annotations__", []))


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
path("defaults unused in calls", err("TypeError", count_message(0), BIND),
     setup=lambda c: setattr(c.f, "__defaults__", (FILE,)),
     teardown=lambda c: setattr(c.f, "__defaults__", None))(lambda c: c.f())
for attr, message in [("__defaults__", "__defaults__ must be set to a tuple object"),
                      ("func_defaults", "__defaults__ must be set to a tuple object"),
                      ("__kwdefaults__", "__kwdefaults__ must be set to a dict object")]:
    path("set %s to int" % attr, err("TypeError", message))(
        lambda c, attr=attr: setattr(c.f, attr, 42))


def warning_as_error(attr, value):
    def call(c):
        with warnings.catch_warnings():
            warnings.simplefilter("error", RuntimeWarning)
            setattr(c.f, attr, value)
    return call


path("defaults warning as error", err(
    "RuntimeWarning", "changes to __defaults__ will not currently affect the values used in"
    " function calls"))(warning_as_error("__defaults__", (1,)))
path("kwdefaults warning as error", err(
    "RuntimeWarning", "changes to __kwdefaults__ will not currently affect the values used"
    " in function calls"))(warning_as_error("__kwdefaults__", None))
path("defaults kept after refused store", ok([None, None]))(
    lambda c: [c.f.__defaults__, c.f.__kwdefaults__])

for attr in ["__globals__", "func_globals", "__closure__", "func_closure", "__code__",
             "func_code", "_is_coroutine"]:
    readonly = ("attribute '%s' of 'tav.version.compiled_function' objects is not writable"
                % attr)
    path("set %s" % attr, err("AttributeError", readonly))(
        lambda c, attr=attr: setattr(c.f, attr, None))
    path("delete %s" % attr, err("AttributeError", readonly))(
        lambda c, attr=attr: delattr(c.f, attr))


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
path("set dict to int", err("TypeError", "__dict__ must be set to a dictionary, not a 'int'"))(
    lambda c: setattr(c.f, "__dict__", 42))
path("delete dict", err("TypeError", "cannot delete __dict__"))(
    lambda c: delattr(c.f, "__dict__"))
path("missing attribute", err(
    "AttributeError", "'tav.version.compiled_function' object has no attribute 'missing'"))(
    lambda c: c.f.missing)
path("delete missing attribute", err(
    "AttributeError", "'tav.version.compiled_function' object has no attribute 'missing'"))(
    lambda c: delattr(c.f, "missing"))
path("instantiate the type", err(
    "TypeError", "cannot create 'tav.version.compiled_function' instances"))(
    lambda c: type(c.f)())
path("set a type attribute", err(
    "TypeError", "cannot set 'x' attribute of immutable type 'tav.version.compiled_function'"))(
    lambda c: setattr(type(c.f), "x", 1))
path("function rebuilt from the code object", err(
    "UnboundLocalError",
    "cannot access local variable 'py_file_path' where it is not associated with a value",
    (("get_version_path", BIND[0][1]),)))(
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


NAMES = [p.name for p in PATHS]
assert len(set(NAMES)) == len(NAMES), "path names must be unique"

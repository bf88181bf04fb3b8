"""The child side of tests/test_call_binding.py: the namespaces that its tables
of cases run in, and the runner.  Each case is a line of code that names what
a namespace holds: the module `m`, its function `f` and the helpers below.
"""
import builtins  # noqa: F401  (named by the cases)
import ctypes
import os
import pathlib  # noqa: F401  (named by the cases)
import types

from vocabulary import describe


def run(cases, ns):
    """Runs each [case id, code] in order in ns: an expression gives its value,
    statements give the value they bind to `result`.  {case id: {"ok": value}
    or the description of the exception}."""
    results = {}
    for case_id, code in cases:
        ns["result"] = None
        try:
            try:
                compiled = compile(code, case_id, "eval")
            except SyntaxError:
                exec(compile(code, case_id, "exec"), ns)
                value = ns["result"]
            else:
                value = eval(compiled, ns)
            results[case_id] = {"ok": value}
        except Exception as exc:
            results[case_id] = describe(exc)
    return results


# ---------------------------------------------------------------------------
# Calls: results, binding, keyword names, native callers, the type test.

class S(str):
    pass


class S2(S):
    pass


class AlwaysEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        return True


class RaisingEqual(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("compared")


class LeavesStrOut(type):
    def mro(cls):
        return (cls, object)


class StrOutOfOrder(str, metaclass=LeavesStrOut):
    """A str subclass whose method resolution order does not list str."""


# Equal to the parameter's name, but not its interned object: keyword matching's slow path.
RUNTIME_NAME = "".join(["py_file", "_path"])

api = ctypes.pythonapi
api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                    ctypes.c_size_t, ctypes.py_object]
api.PyObject_Vectorcall.restype = ctypes.py_object
api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
api.PyObject_Call.restype = ctypes.py_object
OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)


def call(target, args, kwargs):
    return api.PyObject_Call(target, args, kwargs)


def calls_namespace(m):
    f = m.get_version_path

    def vectorcall(values, kwnames=None, offset=False):
        """A native caller: positional values then keyword values, with kwnames."""
        n = len(values) - (len(kwnames) if kwnames else 0)
        # With the offset flag the callee may use the slot before the arguments.
        array = (ctypes.py_object * (len(values) + 1))(None, *values)
        start = ctypes.cast(ctypes.byref(array, ctypes.sizeof(ctypes.py_object)),
                            ctypes.POINTER(ctypes.py_object))
        return api.PyObject_Vectorcall(f, start, n | (OFFSET if offset else 0),
                                       kwnames if kwnames is not None else ctypes.py_object())

    return dict(globals(), m=m, f=f, vectorcall=vectorcall)


# ---------------------------------------------------------------------------
# The body and the look-up of `os`: the cases change the module's globals or
# the builtins, one after the other.

def fake_os(normpath, log=None):
    """An os whose path is a namespace; with `log`, records every use."""
    def dirname(p):
        if log is not None:
            log.append(("dirname", p))
        return "D(" + p + ")"

    def join(a, b):
        if log is not None:
            log.append(("join", a, b))
        return a + "+" + b

    def norm(p):
        if log is not None:
            log.append(("normpath", p))
        return normpath(p)

    path = types.SimpleNamespace(dirname=dirname, join=join, normpath=norm)

    class FakeOs:
        @property
        def path(self):
            if log is not None:
                log.append(("path",))
            return path
    return FakeOs()


def numbered_os():
    """An os whose path is a new object at each read; each function of the
    n-th one tags its result with n."""
    reads = []

    def numbered_path(n):
        return types.SimpleNamespace(dirname=lambda p: "dirname%d" % n,
                                     join=lambda a, b: "%s,join%d" % (a, n),
                                     normpath=lambda p: "%s,normpath%d" % (p, n))

    class NumberedOs:
        @property
        def path(self):
            reads.append(None)
            return numbered_path(len(reads))
    return NumberedOs()


class ModuleWithPathProperty(types.ModuleType):
    """A module type whose property `path` comes before the one in the dict."""
    @property
    def path(self):
        return fake_os(lambda p: "from the property").path


TOKEN = "".join(["to", "ken"])


class BuiltinsRaising(types.ModuleType):
    """A builtins module whose attribute look-up fails for `os`."""
    error = None

    def __getattribute__(self, name):
        if name == "os" and BuiltinsRaising.error is not None:
            raise BuiltinsRaising.error
        return super().__getattribute__(name)


class BuiltinsSupplying(types.ModuleType):
    def __getattr__(self, name):
        if name == "os":
            return fake_os(lambda p: "supplied")
        raise AttributeError(name)


class LookupBlocked(AttributeError):
    pass


class CollidingKey:
    """Hashes like "os"; comparing it raises once armed."""
    armed = False

    def __hash__(self):
        return hash("os")

    def __eq__(self, other):
        if CollidingKey.armed:
            raise RuntimeError("compared with the colliding key")
        return self is other


class FadingKey(str):
    """A dict key equal to its text until `matches` is switched off."""
    matches = True
    __hash__ = str.__hash__

    def __eq__(self, other):
        return FadingKey.matches and str.__eq__(self, other)


def lazy_namespace(m):
    """The lazy-import cases (CPython 3.15 on): the modules they bind as os are
    lazy_os, lazy_os_unresolvable and plain_os."""
    return dict(globals(), m=m, f=m.get_version_path, real_os=os)


def globals_namespace(m):
    def rebinding_dirname(p):
        m.os = fake_os(lambda p: "after rebinding")
        return "D"

    return dict(globals(), m=m, f=m.get_version_path, real_os=os, log=[],
                rebinding_dirname=rebinding_dirname)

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

import scenario

LINE_4 = [["tav/version", "tav.version.get_version_path", 4]]
LINE_5 = [["tav/version", "tav.version.get_version_path", 5]]
NOTE = ("The argument check is stricter than PEP 484 asks: instances of subclasses of "
        "built-in types are refused. Passing such instances needs a build with argument "
        "typing from annotations switched off.")


def count(n):
    return "get_version_path() takes exactly 1 positional argument (%d given)" % n


def unexpected(name):
    return "get_version_path() got an unexpected keyword argument '%s'" % name


MULTIPLE = "get_version_path() got multiple values for keyword argument 'py_file_path'"
STRINGS = "get_version_path() keywords must be strings"


def wrong_type(type_name, note=""):
    return ("Argument 'py_file_path' has incorrect type (expected str, got %s)%s"
            % (type_name, ". " + note if note else ""))


def ok(value):
    return {"ok": value}


def error(type_name, message, entries):
    return {"type": type_name, "message": message, "entries": entries}


# Runs each case in order in one namespace: an expression gives its value,
# statements give the value they bind to `result`.
RUNNER = """
import json
CASES = json.loads(CASES_JSON)
results = {}
for case_id, code in CASES:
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
emit(results)
"""


def run_cases(prologue, cases, **kwargs):
    code = (prologue + "\nCASES_JSON = %r\n" % json.dumps([[i, c] for i, c, _ in cases])
            + RUNNER)
    return scenario.run(code, **kwargs)


# ---------------------------------------------------------------------------
# Calls: results, binding, keyword names, native callers, the type test.

CALLS_PROLOGUE = """
import ctypes, pathlib, sys
import tav.version as m
f = m.get_version_path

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
    '''A str subclass whose method resolution order does not list str.'''

REFERENCE = "py_file_path"
RUNTIME_NAME = "".join(["py_file", "_path"])

api = ctypes.pythonapi
api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                    ctypes.c_size_t, ctypes.py_object]
api.PyObject_Vectorcall.restype = ctypes.py_object
api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
api.PyObject_Call.restype = ctypes.py_object
OFFSET = 1 << (8 * ctypes.sizeof(ctypes.c_size_t) - 1)

def vectorcall(values, kwnames=None, offset=False):
    '''A native caller: positional values then keyword values, with kwnames.'''
    n = len(values) - (len(kwnames) if kwnames else 0)
    # With the offset flag the callee may use the slot before the arguments.
    array = (ctypes.py_object * (len(values) + 1))(None, *values)
    start = ctypes.cast(ctypes.byref(array, ctypes.sizeof(ctypes.py_object)),
                        ctypes.POINTER(ctypes.py_object))
    return api.PyObject_Vectorcall(f, start, n | (OFFSET if offset else 0),
                                   kwnames if kwnames is not None else ctypes.py_object())

def call(target, args, kwargs):
    return api.PyObject_Call(target, args, kwargs)

ns = dict(globals())
"""

CALL_CASES = [
    # The path table.
    ("table srv", "f('/srv/app/tav/version.so')", ok("/srv/app/tav/_version.txt")),
    ("table bare name", "f('version.so')", ok("_version.txt")),
    ("table empty", "f('')", ok("_version.txt")),
    ("table trailing separator", "f('/a/b/')", ok("/a/b/_version.txt")),
    ("table parent folded", "f('a/../b/x.cfg')", ok("b/_version.txt")),
    ("table nonexistent", "f('/no/such/dir/at/all/x.py')", ok("/no/such/dir/at/all/_version.txt")),
    ("table root", "f('/')", ok("/_version.txt")),
    ("table dot", "f('./x')", ok("_version.txt")),
    ("table up", "f('../x')", ok("../_version.txt")),
    ("table doubled separators", "f('a//b///c')", ok("a/b/_version.txt")),
    ("table two leading separators", "f('//x/y')", ok("//x/_version.txt")),
    ("table non-ascii", "f('/dé/ünï/€.py')", ok("/dé/ünï/_version.txt")),
    # Keyword form.
    ("keyword", "f(py_file_path='/srv/app/tav/version.so')", ok("/srv/app/tav/_version.txt")),
    ("runtime name is another object", "RUNTIME_NAME is not REFERENCE", ok(True)),
    ("runtime name binds", "f(**{RUNTIME_NAME: '/a/b/c'})", ok("/a/b/_version.txt")),
    ("str subclass name binds", "f(**{S('py_file_path'): '/a/b/c'})", ok("/a/b/_version.txt")),
    ("rich equality decides for subclass names", "f(**{AlwaysEqual('zz'): '/q/r'})",
     ok("/q/_version.txt")),
    # Binding failures, each with its count.
    ("no argument", "f()", error("TypeError", count(0), LINE_4)),
    ("two positional", "f('a', 'b')", error("TypeError", count(2), LINE_4)),
    ("three positional", "f('a', 'b', 'c')", error("TypeError", count(3), LINE_4)),
    ("four positional", "f('a', 'b', 'c', 'd')", error("TypeError", count(4), LINE_4)),
    ("four positional again", "f('a', 'b', 'c', 'd')", error("TypeError", count(4), LINE_4)),
    ("count wins over keyword", "f('a', 'b', py_file_path='c')", error("TypeError", count(2), LINE_4)),
    ("count wins over unknown keyword", "f('a', 'b', file='c')", error("TypeError", count(2), LINE_4)),
    ("positional and keyword", "f('a', py_file_path='b')", error("TypeError", MULTIPLE, LINE_4)),
    ("positional and runtime name", "f('a', **{RUNTIME_NAME: 'b'})",
     error("TypeError", MULTIPLE, LINE_4)),
    ("positional and str subclass name", "f('a', **{S('py_file_path'): 'b'})",
     error("TypeError", MULTIPLE, LINE_4)),
    ("positional and file", "f('a', file='b')", error("TypeError", unexpected("file"), LINE_4)),
    ("file alone", "f(file='b')", error("TypeError", unexpected("file"), LINE_4)),
    ("first failing keyword decides", "f(file='b', other='c')",
     error("TypeError", unexpected("file"), LINE_4)),
    ("unknown after bound keyword", "f(py_file_path='a', file='b')",
     error("TypeError", unexpected("file"), LINE_4)),
    ("longer name", "f(py_file_paths='a')", error("TypeError", unexpected("py_file_paths"), LINE_4)),
    ("shorter name", "f(py_file_pat='a')", error("TypeError", unexpected("py_file_pat"), LINE_4)),
    ("other case", "f(Py_file_path='a')", error("TypeError", unexpected("Py_file_path"), LINE_4)),
    ("wider characters", "f(**{'py_file_pat\u0127': 'a'})",
     error("TypeError", unexpected("py_file_pat\u0127"), LINE_4)),
    ("unknown str subclass name", "f(**{S('nope'): 'a'})",
     error("TypeError", unexpected("nope"), LINE_4)),
    ("comparison raises", "f(**{RaisingEqual('py_file_path'): 'a'})",
     error("ZeroDivisionError", "compared", LINE_4)),
    ("comparison raises after positional", "f('a', **{RaisingEqual('py_file_path'): 'b'})",
     error("ZeroDivisionError", "compared", LINE_4)),
    # The generic call slot.
    ("slot positional", "f.__call__('/a/b')", ok("/a/_version.txt")),
    ("slot keyword", "f.__call__(py_file_path='/a/b')", ok("/a/_version.txt")),
    ("slot str subclass name", "f.__call__(**{S('py_file_path'): '/a/b'})", ok("/a/_version.txt")),
    ("slot through the type", "type(f).__call__(f, '/a/b')", ok("/a/_version.txt")),
    ("slot no argument", "f.__call__()", error("TypeError", count(0), LINE_4)),
    ("slot two positional", "f.__call__('a', 'b')", error("TypeError", count(2), LINE_4)),
    ("slot positional and keyword", "f.__call__('a', py_file_path='b')",
     error("TypeError", MULTIPLE, LINE_4)),
    ("slot file", "f.__call__(file='b')", error("TypeError", unexpected("file"), LINE_4)),
    ("slot type test", "f.__call__(py_file_path=None)",
     error("TypeError", wrong_type("NoneType"), [])),
    ("slot native empty dict", "call(f.__call__, ('/a/b',), {})", ok("/a/_version.txt")),
    ("slot native keyword", "call(f.__call__, (), {'py_file_path': '/a/b'})", ok("/a/_version.txt")),
    ("slot native non-string key", "call(f.__call__, (), {1: '/a/b'})",
     error("TypeError", "keywords must be strings", [])),
    ("slot native non-string key after a good one",
     "call(f.__call__, (), {'py_file_path': '/a/b', 2: 'x'})",
     error("TypeError", "keywords must be strings", [])),
    ("call non-string key", "call(f, ('/a',), {1: '/a/b'})",
     error("TypeError", "keywords must be strings", [])),
    # Native callers passing their own keyword names.
    ("vectorcall positional", "vectorcall(['/a/b'])", ok("/a/_version.txt")),
    ("vectorcall offset flag", "vectorcall(['/a/b'], offset=True)", ok("/a/_version.txt")),
    ("vectorcall empty names", "vectorcall(['/a/b'], ())", ok("/a/_version.txt")),
    ("vectorcall empty names count", "vectorcall(['a', 'b'], ())", error("TypeError", count(2), LINE_4)),
    ("vectorcall keyword", "vectorcall(['/a/b'], ('py_file_path',))", ok("/a/_version.txt")),
    ("vectorcall keyword offset flag", "vectorcall(['/a/b'], ('py_file_path',), offset=True)",
     ok("/a/_version.txt")),
    ("vectorcall int name", "vectorcall(['/a'], (1,))", error("TypeError", STRINGS, LINE_4)),
    ("vectorcall bytes name", "vectorcall(['/a'], (b'py_file_path',))",
     error("TypeError", STRINGS, LINE_4)),
    ("vectorcall int name after positional", "vectorcall(['/a', '/b'], (1,))",
     error("TypeError", STRINGS, LINE_4)),
    ("vectorcall int name after bound keyword", "vectorcall(['/a', '/b'], ('py_file_path', 1))",
     error("TypeError", STRINGS, LINE_4)),
    ("vectorcall int name first", "vectorcall(['/a', '/b'], (1, 'py_file_path'))",
     error("TypeError", STRINGS, LINE_4)),
    ("vectorcall count before names", "vectorcall(['/a', '/b', '/c'], (1,))",
     error("TypeError", count(2), LINE_4)),
    ("vectorcall duplicate name", "vectorcall(['/a', '/b'], ('py_file_path', 'py_file_path'))",
     error("TypeError", MULTIPLE, LINE_4)),
    ("vectorcall duplicate runtime name", "vectorcall(['/a', '/b'], ('py_file_path', RUNTIME_NAME))",
     error("TypeError", MULTIPLE, LINE_4)),
    ("vectorcall duplicate subclass name",
     "vectorcall(['/a', '/b'], ('py_file_path', S('py_file_path')))",
     error("TypeError", MULTIPLE, LINE_4)),
    # The type test: no traceback entry, the note only for str subclasses.
    ("type None", "f(None)", error("TypeError", wrong_type("NoneType"), [])),
    ("type bytes", "f(b'/a/b')", error("TypeError", wrong_type("bytes"), [])),
    ("type pure path", "f(pathlib.PurePosixPath('/a/b'))",
     error("TypeError", wrong_type("PurePosixPath"), [])),
    ("type path", "f(pathlib.PosixPath('/a/b'))", error("TypeError", wrong_type("PosixPath"), [])),
    ("type int", "f(7)", error("TypeError", wrong_type("int"), [])),
    ("type keyword None", "f(py_file_path=None)", error("TypeError", wrong_type("NoneType"), [])),
    ("type str subclass", "f(S('/a/b'))", error("TypeError", wrong_type("S", NOTE), [])),
    ("type deeper str subclass", "f(S2('/a/b'))", error("TypeError", wrong_type("S2", NOTE), [])),
    ("type str subclass by keyword", "f(py_file_path=S('/a/b'))",
     error("TypeError", wrong_type("S", NOTE), [])),
    ("type str subclass through vectorcall", "vectorcall([S('/a/b')])",
     error("TypeError", wrong_type("S", NOTE), [])),
    ("type str subclass whose order leaves str out", "f(StrOutOfOrder('/a/b'))",
     error("TypeError", wrong_type("StrOutOfOrder"), [])),
    # The module is untouched by all of the above.
    ("still works", "f('/x/y/z')", ok("/x/y/_version.txt")),
]


@pytest.fixture(scope="module")
def calls():
    return run_cases(CALLS_PROLOGUE, CALL_CASES)


@pytest.mark.parametrize("case, expected", [(i, e) for i, _, e in CALL_CASES],
                         ids=[i for i, _, _ in CALL_CASES])
def test_call(calls, case, expected):
    assert calls[case] == expected


# ---------------------------------------------------------------------------
# The body and the look-up of `os`: each step changes the module's globals or
# the builtins, so the cases run in this order.

GLOBALS_PROLOGUE = """
import builtins, os, sys, types
import tav.version as m
f = m.get_version_path
real_os = os

class S(str):
    pass

def fake_os(normpath, log=None):
    '''An os whose path is a namespace; with `log`, records every use.'''
    def dirname(p):
        if log is not None: log.append(("dirname", p))
        return "D(" + p + ")"
    def join(a, b):
        if log is not None: log.append(("join", a, b))
        return a + "+" + b
    def norm(p):
        if log is not None: log.append(("normpath", p))
        return normpath(p)
    path = types.SimpleNamespace(dirname=dirname, join=join, normpath=norm)
    class FakeOs:
        @property
        def path(self):
            if log is not None: log.append(("path",))
            return path
    return FakeOs()

def numbered_os():
    '''An os whose path is a new object at each read; each function of the
    n-th one tags its result with n.'''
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
    '''A module type whose property `path` comes before the one in the dict.'''
    @property
    def path(self):
        return fake_os(lambda p: "from the property").path

TOKEN = "".join(["to", "ken"])
log = []

class BuiltinsRaising(types.ModuleType):
    '''A builtins module whose attribute look-up fails for `os`.'''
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
    '''Hashes like "os"; comparing it raises once armed.'''
    armed = False
    def __hash__(self):
        return hash("os")
    def __eq__(self, other):
        if CollidingKey.armed:
            raise RuntimeError("compared with the colliding key")
        return self is other

class FadingKey(str):
    '''A dict key equal to its text until `matches` is switched off.'''
    matches = True
    __hash__ = str.__hash__
    def __eq__(self, other):
        return FadingKey.matches and str.__eq__(self, other)

def rebinding_dirname(p):
    m.os = fake_os(lambda p: "after rebinding")
    return "D"

ns = dict(globals())
"""

GLOBALS_CASES = [
    ("normpath returns None", "m.os = fake_os(lambda p: None); result = f('/a/b')", ok(None)),
    ("normpath returns 42", "m.os = fake_os(lambda p: 42); result = f('/a/b')",
     error("TypeError", "Expected str, got int", LINE_5)),
    ("normpath returns a str subclass", "m.os = fake_os(lambda p: S('x')); result = f('/a/b')",
     error("TypeError", "Expected str, got S", LINE_5)),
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
    # A module whose dict key for "path" is a str subclass: every read goes
    # through the host's attribute access, which may stop finding it.
    ("module with a str subclass key for path",
     "mo = types.ModuleType('os_like'); mo.__dict__[FadingKey('path')] = real_os.path; "
     "m.os = mo; result = f('/a/b')",
     ok("/a/_version.txt")),
    ("that key stops matching", "FadingKey.matches = False; result = f('/a/b')",
     error("AttributeError", "module 'os_like' has no attribute 'path'", LINE_5)),
    ("os without path", "m.os = object(); result = f('/a')",
     error("AttributeError", "'object' object has no attribute 'path'", LINE_5)),
    ("dirname raises",
     "m.os = types.SimpleNamespace(path=types.SimpleNamespace("
     "dirname=lambda p: 1 / 0, join=None, normpath=None)); result = f('/a')",
     error("ZeroDivisionError", "division by zero", LINE_5)),
    ("join missing",
     "m.os = types.SimpleNamespace(path=types.SimpleNamespace("
     "dirname=lambda p: p, normpath=None)); result = f('/a')",
     error("AttributeError", "'types.SimpleNamespace' object has no attribute 'join'", LINE_5)),
    ("rebinding during a call keeps the fetched paths",
     "m.os = types.SimpleNamespace(path=types.SimpleNamespace("
     "dirname=rebinding_dirname, join=lambda a, b: a + b, normpath=lambda p: p)); "
     "result = [f('/a'), f('/a')]",
     ok(["D_version.txt", "after rebinding"])),
    ("os deleted", "del m.os; result = f('/a')",
     error("NameError", "name 'os' is not defined", LINE_5)),
    ("os deleted again", "f('/a')", error("NameError", "name 'os' is not defined", LINE_5)),
    ("built-in os is used", "builtins.os = fake_os(lambda p: 'from builtins'); result = f('/a')",
     ok("from builtins")),
    ("built-ins are read at every call",
     "first = builtins.os; builtins.os = fake_os(lambda p: 'another built-in'); "
     "result = f('/a'); builtins.os = first",
     ok("another built-in")),
    ("global shadows the built-in", "m.os = fake_os(lambda p: 'from globals'); result = f('/a')",
     ok("from globals")),
    ("built-in again once the global is gone", "del m.os; result = f('/a')", ok("from builtins")),
    ("built-ins look-up raising an attribute error subclass",
     "del builtins.os; builtins.__class__ = BuiltinsRaising; "
     "BuiltinsRaising.error = LookupBlocked('os'); result = f('/a')",
     error("NameError", "name 'os' is not defined", LINE_5)),
    ("built-ins look-up raising another error",
     "BuiltinsRaising.error = LookupError('os is blocked'); result = f('/a')",
     error("LookupError", "os is blocked", LINE_5)),
    ("built-ins look-up supplying os", "builtins.__class__ = BuiltinsSupplying; result = f('/a')",
     ok("supplied")),
    ("built-ins restored",
     "builtins.__class__ = types.ModuleType; m.os = real_os; result = f('/a/b')",
     ok("/a/_version.txt")),
    ("a failing dictionary search falls back to the built-ins",
     "builtins.os = fake_os(lambda p: 'from builtins'); del m.os; "
     "key = CollidingKey(); m.__dict__[key] = 'k'; m.os = fake_os(lambda p: 'from globals'); "
     "CollidingKey.armed = True; result = [f('/a'), f('/a')]; CollidingKey.armed = False",
     ok(["from builtins", "from builtins"])),
    ("the next change of the globals searches again",
     "m.__dict__.pop(key); m.os = real_os; del builtins.os; result = f('/a/b')",
     ok("/a/_version.txt")),
]


@pytest.fixture(scope="module")
def globals_cases():
    return run_cases(GLOBALS_PROLOGUE, GLOBALS_CASES)


@pytest.mark.parametrize("case, expected", [(i, e) for i, _, e in GLOBALS_CASES],
                         ids=[i for i, _, _ in GLOBALS_CASES])
def test_body_and_lookup(globals_cases, case, expected):
    assert globals_cases[case] == expected


# ---------------------------------------------------------------------------
# The property: the result is os.path's own composition, for any str.  One
# interpreter answers every example over a pipe, so the property also runs
# where the interpreter under test has no hypothesis of its own.

ORACLE = """
import json, os, sys
import tav.version as m
for line in sys.stdin:
    p = json.loads(line)
    try:
        got = m.get_version_path(p)
    except Exception as exc:
        got = describe(exc)
    want = os.path.normpath(os.path.join(os.path.dirname(p), "_version.txt"))
    sys.stdout.write(json.dumps([got, want]) + "\\n")
    sys.stdout.flush()
"""


@pytest.fixture(scope="module")
def oracle(tmp_path_factory):
    root = tmp_path_factory.mktemp("oracle")
    scenario.make_package(root)
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTHONPATH", None)
    code = scenario.PRELUDE + "\n_sys.path.insert(0, %r)\n" % str(root) + ORACLE
    proc = subprocess.Popen([scenario.PYTHON, "-c", code], cwd=root, env=env, text=True,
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


# ---------------------------------------------------------------------------
# Every way out of a call releases what the call took: the reference counts of
# the objects it touched are the same after many calls as after the first.

LEAKS = """
import ctypes, sys, types
import tav.version as m
f = m.get_version_path
real_os = m.os

class S(str):
    pass

class AlwaysEqual(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        return True

class RaisingEqual(str):
    __hash__ = str.__hash__
    def __eq__(self, other):
        raise ZeroDivisionError("compared")

api = ctypes.pythonapi
api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                    ctypes.c_size_t, ctypes.py_object]
api.PyObject_Vectorcall.restype = ctypes.py_object
api.PyObject_Call.argtypes = [ctypes.py_object, ctypes.py_object, ctypes.py_object]
api.PyObject_Call.restype = ctypes.py_object

def vectorcall(values, kwnames):
    array = (ctypes.py_object * len(values))(*values)
    return api.PyObject_Vectorcall(f, array, len(values) - len(kwnames), kwnames)

def runtime(*parts):
    return "".join(parts)

P = runtime("/a/b/", "c.py")
Q = runtime("/d/", "e.py")
NAME = runtime("py_file", "_path")
SNAME = S(NAME)
OTHER = runtime("fi", "le")
BIG = 10 ** 30
RESULT = object()
TOKEN = runtime("to", "ken")

def fake_os(normpath):
    path = types.SimpleNamespace(dirname=lambda p: p, join=lambda a, b: a, normpath=normpath)
    return types.SimpleNamespace(path=path)

FAKE_OBJECT = fake_os(lambda p: RESULT)
FAKE_NONE = fake_os(lambda p: None)
FAKE_TOKEN = fake_os(lambda p: TOKEN)
FAKE_RAISING = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=lambda p: 1 / 0, join=None, normpath=None))

def with_os(os_object, thunk):
    def run():
        m.os = os_object
        try:
            thunk()
        finally:
            m.os = real_os
    return run

def without_os():
    del m.os
    try:
        f(P)
    finally:
        m.os = real_os

cases = {
    "positional": (lambda: f(P), [P, f, real_os, real_os.path]),
    "keyword": (lambda: f(**{NAME: P}), [P, NAME]),
    "str subclass name": (lambda: f(**{SNAME: P}), [P, SNAME]),
    "rich equality name": (lambda: f(**{AlwaysEqual("x"): P}), [P]),
    "count": (lambda: f(P, Q), [P, Q]),
    "count with keyword": (lambda: f(P, Q, **{NAME: P}), [P, Q, NAME]),
    "multiple values": (lambda: f(P, **{NAME: Q}), [P, Q, NAME]),
    "unexpected": (lambda: f(P, **{OTHER: Q}), [P, Q, OTHER]),
    "comparison raises": (lambda: f(**{RaisingEqual(NAME): P}), [P]),
    "type test": (lambda: f(SNAME), [SNAME]),
    "type test by keyword": (lambda: f(py_file_path=SNAME), [SNAME]),
    "generic slot": (lambda: f.__call__(**{NAME: P}), [P, NAME]),
    "generic slot count": (lambda: f.__call__(P, Q), [P, Q]),
    "generic slot non-string key": (lambda: api.PyObject_Call(f.__call__, (), {BIG: P}), [P, BIG]),
    "vectorcall keyword": (lambda: vectorcall([P], (NAME,)), [P, NAME]),
    "vectorcall non-string name": (lambda: vectorcall([P, Q], (BIG,)), [P, Q, BIG]),
    "vectorcall duplicate name": (lambda: vectorcall([P, Q], (NAME, NAME)), [P, Q, NAME]),
    "result test": (with_os(FAKE_OBJECT, lambda: f(P)), [P, RESULT, FAKE_OBJECT, FAKE_OBJECT.path]),
    "result None": (with_os(FAKE_NONE, lambda: f(P)), [P, FAKE_NONE, FAKE_NONE.path]),
    "result returned": (with_os(FAKE_TOKEN, lambda: f(P)), [P, TOKEN, FAKE_TOKEN.path]),
    "body raises": (with_os(FAKE_RAISING, lambda: f(P)), [P, FAKE_RAISING.path]),
    "os missing": (without_os, [P, real_os]),
}

def attempt(thunk):
    try:
        thunk()
    except Exception:
        pass

# A debug interpreter also counts every reference in the process.
total = getattr(sys, "gettotalrefcount", None)
results = {}
for case, (thunk, tracked) in cases.items():
    for _ in range(3):
        attempt(thunk)
    before = [sys.getrefcount(o) for o in tracked]
    total_before = total() if total else 0
    for _ in range(200):
        attempt(thunk)
    total_after = total() if total else 0
    after = [sys.getrefcount(o) for o in tracked]
    results[case] = {"objects": [a - b for a, b in zip(after, before)],
                     "total": total_after - total_before}
emit(results)
"""

LEAK_CASES = ["positional", "keyword", "str subclass name", "rich equality name", "count",
              "count with keyword", "multiple values", "unexpected", "comparison raises",
              "type test", "type test by keyword", "generic slot", "generic slot count",
              "generic slot non-string key", "vectorcall keyword", "vectorcall non-string name",
              "vectorcall duplicate name", "result test", "result None", "result returned",
              "body raises", "os missing"]


@pytest.fixture(scope="module")
def leaks():
    return scenario.run(LEAKS)


@pytest.mark.parametrize("case", LEAK_CASES)
def test_call_releases_what_it_took(leaks, case):
    assert set(leaks[case]["objects"]) == {0}, leaks[case]
    # 200 calls: a leak of one reference per call shows as 200 or more.
    assert abs(leaks[case]["total"]) < 50, leaks[case]

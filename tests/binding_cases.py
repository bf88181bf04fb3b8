"""The child side of tests/test_call_binding.py: the namespaces that its tables
of the body and the look-up of `os` run in, and the runner.  Each case is a
line of code that names what a namespace holds: the module `m`, its function
`f` and the helpers below (the calls' table is tests/call_cases.py).
"""
import atexit
import builtins  # noqa: F401  (named by the cases)
import ctypes
import os
import types

from call_cases import S  # noqa: F401  (named by the cases)
from entry_frame_cases import CollidingKey  # noqa: F401  (named by the cases)
from vocabulary import module_entries

api = ctypes.pythonapi


def run(cases, ns):
    """Runs each [case id, code] in order in ns: an expression gives its value,
    statements give the value they bind to `result`.  {case id: its outcome,
    as call_cases.outcome gives it}."""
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
            results[case_id] = ("ok", value)
        except Exception as exc:
            results[case_id] = (type(exc).__name__, str(exc), module_entries(exc))
    return results


def run_table(namespace, cases, watcher_row=None):
    """Scenario: the [case id, code] cases run in the namespace that the
    function `namespace` of this module makes of tav.version; watcher_row, a
    row of WATCHER_ROWS, prepares the dict watchers before the import."""
    if watcher_row is not None:
        WATCHER_ROWS[watcher_row]()
    import tav.version as m
    return run(cases, globals()[namespace](m))


def oracle():
    """Scenario: answers each path read from stdin (a JSON line) with the JSON
    line [the module's result or its exception, os.path's composition]."""
    import json
    import sys
    import tav.version as m
    for line in sys.stdin:
        p = json.loads(line)
        try:
            got = m.get_version_path(p)
        except Exception as exc:
            got = (type(exc).__name__, str(exc), module_entries(exc))
        want = os.path.normpath(os.path.join(os.path.dirname(p), "_version.txt"))
        sys.stdout.write(json.dumps([got, want]) + "\n")
        sys.stdout.flush()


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


# ---------------------------------------------------------------------------
# Dict watchers (3.12 on): the host has a few slots for every extension.
# Another extension's watcher, which counts nothing; the arguments stay
# pointers, as some of them may be null.
WATCHER_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p,
                                    ctypes.c_void_p, ctypes.c_void_p)
other_watcher = WATCHER_CALLBACK(lambda event, d, key, value: 0)
# The ids it holds. They are cleared at exit: a ctypes callback must not be
# called while the interpreter finalises (it may be watching the module's
# dicts, under an id that was the module's).
other_watcher_ids = []


@atexit.register
def clear_other_watcher():
    for watcher_id in other_watcher_ids:
        api.PyDict_ClearWatcher(watcher_id)


def add_other_watcher():
    watcher_id = api.PyDict_AddWatcher(other_watcher)
    other_watcher_ids.append(watcher_id)
    return watcher_id


def take_watcher_slots(leave=0):
    """Takes every free dict watcher slot but the `leave` highest; the ids taken."""
    taken = []
    while True:
        try:
            taken.append(add_other_watcher())
        except RuntimeError:  # no more dict watcher IDs available
            break
    for watcher_id in taken[len(taken) - leave:]:
        api.PyDict_ClearWatcher(watcher_id)
        other_watcher_ids.remove(watcher_id)
    return taken[:len(taken) - leave]


def free_watcher_slot_count():
    """Scenario: the number of free dict watcher slots of a fresh interpreter."""
    return len(free_watcher_slots())


def free_watcher_slots():
    """The ids of the free dict watcher slots, left free."""
    free = take_watcher_slots()
    for watcher_id in free:
        api.PyDict_ClearWatcher(watcher_id)
        other_watcher_ids.remove(watcher_id)
    return free


def write_version_file(text="1.2.3\n"):
    import tav
    with open(os.path.join(os.path.dirname(tav.__file__), "_version.txt"), "w") as f:
        f.write(text)


def fail_import():
    """An import that fails at the version file (there is none yet)."""
    try:
        import tav.version  # noqa: F401
    except FileNotFoundError:
        pass


def retry_after_a_failed_import():
    fail_import()
    write_version_file()


def lose_watcher_before_retry(give_away):
    """A failed import (no version file) takes the lowest free watcher slot;
    the module's watcher is then cleared, and with `give_away` its id is given
    to another extension. The version file is then written for the retry."""
    module_id = min(free_watcher_slots())
    fail_import()
    api.PyDict_ClearWatcher(module_id)
    if give_away:
        assert add_other_watcher() == module_id
    write_version_file()


# The id the module's watcher gets: the lowest free one at its import.
module_watcher = []


def clear_module_watcher():
    api.PyDict_ClearWatcher(module_watcher[0])


# Before the import of the table of look-up cases, by row name.
WATCHER_ROWS = {
    "watcher cleared while the module runs": lambda: module_watcher.append(min(free_watcher_slots())),
    "a failed import before a retry": retry_after_a_failed_import,
    "every slot taken": lambda: take_watcher_slots(),
    "one slot left": lambda: take_watcher_slots(leave=1),
    "watcher cleared before a retry": lambda: lose_watcher_before_retry(False),
    "watcher cleared and its id given away before a retry": lambda: lose_watcher_before_retry(True),
}


def watchers_namespace(m):
    """The look-up cases' namespace, and `slots_free` for the row's own facts."""
    return dict(globals_namespace(m), slots_free=lambda: len(free_watcher_slots()),
                module_with_path=module_with_path)


def module_with_path(normpath):
    """A new module whose path is a fake os's."""
    module = types.ModuleType("os_like")
    module.path = fake_os(normpath).path
    return module


# ---------------------------------------------------------------------------
# A failed import's function searches its abandoned globals for `os`, and a
# key there that hashes like "os" runs a successful import midway. The search
# finds the abandoned globals' own os; the new module's sites must not keep it.

class RetryingKey:
    armed = False

    def __hash__(self):
        return hash("os")

    def __eq__(self, other):
        if RetryingKey.armed:
            RetryingKey.armed = False
            import tav.version  # noqa: F401
        return False


def retry_inside_a_global_lookup():
    import sys
    from vocabulary import module_frame
    try:
        import tav.version  # noqa: F401
    except FileNotFoundError as exc:
        abandoned = module_frame(exc).f_globals
    write_version_file()
    old_function = abandoned["get_version_path"]
    # The key goes first, so that the search for "os" compares it.
    del abandoned["os"]
    abandoned[RetryingKey()] = None
    abandoned["os"] = fake_os(lambda p: "OLD:" + p)
    RetryingKey.armed = True
    old_call = old_function("a/b/c")
    m = sys.modules["tav.version"]
    return {"old call": old_call, "retried": not RetryingKey.armed,
            "new calls": [m.get_version_path("a/b/c"), m.get_version_path("a/b/c")]}


# ---------------------------------------------------------------------------
# Initialisations that run out of memory: each attempt replaces the module's
# globals first, and from then on a site must not serve a value of the
# previous ones.  The first import fails at the version file, and its
# function's sites are filled; then each attempt initialises a new module
# whose globals bind os to a stand-in, with the n-th allocation failing, until
# one succeeds.

def failed_initialisations_read_their_globals():
    """[[attempt's os ("stand-in", "os" or null), the old function's result,
    its result once the attempt's globals bind os to another stand-in]] after
    each attempt that failed in the module's own code, or {"skip": why}."""
    import _imp
    import importlib.machinery
    try:
        import _testcapi
    except ImportError as exc:
        return {"skip": "no _testcapi in this interpreter: %s" % exc}
    import tav
    from vocabulary import module_frame
    api.PyModule_GetState.argtypes = [ctypes.py_object]
    api.PyModule_GetState.restype = ctypes.c_void_p
    try:
        import tav.version  # noqa: F401
    except FileNotFoundError as exc:
        old_function = module_frame(exc).f_globals["get_version_path"]
    old_function("/a/b")
    write_version_file()
    spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)
    stand_in = fake_os(lambda p: "stand-in")
    second_stand_in = fake_os(lambda p: "second")
    seen = []
    for n in range(1, 400):
        module = _imp.create_dynamic(spec)
        module.os = stand_in
        _testcapi.set_nomemory(n, n + 1)
        try:
            _imp.exec_dynamic(module)
        except MemoryError:
            _testcapi.remove_mem_hooks()
        else:
            _testcapi.remove_mem_hooks()
            break
        if api.PyModule_GetState(module) is None:
            continue  # failed before the module's own code ran
        held = module.__dict__.get("os")
        results = []
        for _ in range(2):
            try:
                results.append(old_function("/a/b"))
            except Exception as exc:
                results.append(type(exc).__name__)
            module.os = second_stand_in
        seen.append(["stand-in" if held is stand_in else "os" if held is os else held, *results])
    return seen

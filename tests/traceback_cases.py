"""The child side of tests/test_tracebacks.py: each scenario a function run
in a fresh interpreter (scenario.run("traceback_cases.NAME", ...)), which
describes the failures it provokes by their whole tracebacks: every entry as
[file, function, line] with the lines of this module's own frames left out,
and for each of the module's entries its code object and frame, named in
order of appearance so that the test can tell which are the very same
objects.

The out-of-memory sweeps count the host's allocations, which shift with
whatever the child has imported: this module imports little."""
import os
import sys
import types

from vocabulary import AT_DEF, describe, is_module_code, module_entries, pairs

codes = {}      # code objects seen, named in order of appearance
dicts = {}      # globals dicts seen, named in order of appearance


def name_of(table, obj, prefix):
    for key, value in table.items():
        if value is obj:
            return key
    key = "%s%d" % (prefix, len(table))
    table[key] = obj
    return key


def trace(exc):
    out = {"type": type(exc).__name__, "entries": [], "frames": [],
           "module entries": module_entries(exc)}
    tb = exc.__traceback__
    while tb is not None:
        frame, code = tb.tb_frame, tb.tb_frame.f_code
        if is_module_code(code):
            out["entries"].append([code.co_filename, code.co_name, tb.tb_lineno])
            out["frames"].append({
                "code": name_of(codes, code, "code"),
                "globals": name_of(dicts, frame.f_globals, "dict"),
                "co_name": code.co_name,
                "co_firstlineno": code.co_firstlineno,
                "f_lineno": frame.f_lineno,
            })
        else:
            out["entries"].append([code.co_filename, code.co_name, None])
        tb = tb.tb_next
    return out


def failure(fn, *args):
    try:
        fn(*args)
    except BaseException as exc:
        return trace(exc)
    return "no failure"


def package_dir():
    return os.path.join(sys.path[0], "tav")


def call_without_argument(g):
    g()


def call_with_path(g):
    g("/a")


def attempt():
    import tav.version  # noqa: F401


def find_spec():
    import importlib.machinery
    import tav
    return importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)


def testcapi():
    """The host's _testcapi, or the reason why there is none (a skip)."""
    try:
        import _testcapi
    except ImportError as exc:
        return None, {"skip": "no _testcapi in this interpreter: %s" % exc}
    return _testcapi, None


def warm_up(spec):
    """A failure at the version path line, with an os lacking path; it
    makes every object that the process keeps (the function type among
    them), so that the allocations counted after it are an attempt's own."""
    import _imp
    real_os = sys.modules["os"]
    sys.modules["os"] = types.SimpleNamespace()
    outcome = failure(lambda: _imp.exec_dynamic(_imp.create_dynamic(spec)))
    sys.modules["os"] = real_os
    return outcome


# ---------------------------------------------------------------------------
# Failures of calls after a successful import.

def calls():
    import tav.version as m
    f = m.get_version_path
    name_of(dicts, m.__dict__, "dict")          # dict0: the module's dict

    def no_argument():
        f()

    def two_arguments():
        f("a", "b")

    def wrong_type():
        f(None)

    def raising_dirname(p):
        raise ValueError("from dirname")

    def dirname_raises():
        f("/a")

    def normpath_gives_int():
        f("/a")

    def os_missing():
        f("/a")

    results = {}
    results["binding 1"] = failure(no_argument)
    results["binding 2"] = failure(two_arguments)
    results["type test"] = failure(wrong_type)
    m.os = types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=raising_dirname, join=None, normpath=None))
    results["inner frame"] = failure(dirname_raises)
    m.os = types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=lambda p: p, join=lambda a, b: a, normpath=lambda p: 42))
    results["result test"] = failure(normpath_gives_int)
    del m.os
    results["body 2"] = failure(os_missing)
    results["binding 3"] = failure(no_argument)
    return results


# ---------------------------------------------------------------------------
# Failures of initialisation, and of calls of a function left behind by one.

def init_failures():
    import builtins
    import tav  # noqa: F401
    results = {}
    real_open = builtins.open
    del builtins.open
    results["no open 1"] = failure(attempt)
    results["no open 2"] = failure(attempt)
    builtins.open = real_open

    real_os = sys.modules["os"]
    sys.modules["os"] = types.SimpleNamespace()
    results["os without path"] = failure(attempt)
    sys.modules["os"] = real_os
    abandoned = [d for k, d in dicts.items() if "get_version_path" in d][0]
    g = abandoned["get_version_path"]
    results["left-behind binding"] = failure(call_without_argument, g)
    results["left-behind body"] = failure(call_with_path, g)

    version_file = os.path.join(package_dir(), "_version.txt")
    os.rename(version_file, version_file + ".away")
    results["missing file 1"] = failure(attempt)
    results["missing file 2"] = failure(attempt)
    os.rename(version_file + ".away", version_file)

    import tav.version as m
    name_of(dicts, m.__dict__, "dict")
    results["module dict"] = name_of(dicts, m.__dict__, "dict")
    results["binding after import"] = failure(call_without_argument, m.get_version_path)
    return results


# ---------------------------------------------------------------------------
# The def line under both labels in one process (see the test).

def def_line_labels(call_first):
    _testcapi, skip = testcapi()
    if skip:
        return skip
    import _imp
    spec = find_spec()

    def attempt_without_memory(n):
        mod = _imp.create_dynamic(spec)
        _testcapi.set_nomemory(n, n + 1)
        try:
            _imp.exec_dynamic(mod)
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return trace(exc)
        _testcapi.remove_mem_hooks()
        return "initialised"

    results = {"warm-up": warm_up(spec)["entries"][-2:]}
    g = [d for d in dicts.values() if "get_version_path" in d][0]["get_version_path"]

    if call_first:
        results["call before"] = failure(call_without_argument, g)
    for n in range(400):
        outcome = attempt_without_memory(n)
        if outcome == "initialised":
            break
        if outcome["module entries"] == pairs(AT_DEF):
            results["init at the def"] = outcome
            break
    results["call after"] = failure(call_without_argument, g)
    mod = _imp.create_dynamic(spec)
    results["retry"] = _imp.exec_dynamic(mod)
    results["call after import"] = failure(call_without_argument, mod.get_version_path)
    return results


# ---------------------------------------------------------------------------
# Running out of memory at any single allocation of an initialisation or a
# call, from allocation `start` on (see the test).

class S(str):
    pass


def failure_spent():
    """With one allocation set to fail: whether it failed already (none of
    the next thousand fails)."""
    try:
        for _ in range(1000):
            bytearray(64)
    except MemoryError:
        return False
    return True


def without_memory(_testcapi, n, thunk, probe=False):
    """thunk() with only the n-th allocation failing; the hooks go before
    anything else runs."""
    _testcapi.set_nomemory(n, n + 1)
    try:
        value = thunk()
        spent = probe and failure_spent()
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return describe(exc)
    _testcapi.remove_mem_hooks()
    if spent:
        return {"ok": value, "failure spent": True}
    return {"ok": value if value is None or isinstance(value, (str, int)) else "object"}


def out_of_memory(start):
    _testcapi, skip = testcapi()
    if skip:
        return skip
    import _imp
    spec = find_spec()
    warm_up(spec)

    outcomes = {"init": [], "calls": {}}
    for n in range(start, 1000):
        mod = _imp.create_dynamic(spec)
        outcome = without_memory(_testcapi, n, lambda: _imp.exec_dynamic(mod), probe=True)
        outcomes["init"].append(outcome)
        if "failure spent" in outcome:
            return {"init": outcomes["init"], "go on from": n + 1}
        if "ok" in outcome:
            break
    f = mod.get_version_path

    thunks = {
        "positional": lambda: f("/a/b"),
        "keyword": lambda: f(py_file_path="/a/b"),
        "generic slot keyword": lambda: f.__call__(py_file_path="/a/b"),
        "no argument": lambda: f(),
        "unexpected keyword": lambda: f("/a", file="/b"),
        "type test": lambda: f(None),
        "subclass note": lambda: f(S("/a")),
    }
    # A debug interpreter aborts on the exception that it loses itself when an
    # allocation fails while it unwinds a Python frame (len(5) shows it too), so
    # calls are swept under release interpreters only.
    if hasattr(sys, "gettotalrefcount"):
        outcomes["calls"] = None
    else:
        for name, thunk in thunks.items():
            outcomes["calls"][name] = [without_memory(_testcapi, n, thunk) for n in range(40)]
    outcomes["afterwards"] = f("/a/b")
    return outcomes


# ---------------------------------------------------------------------------
# The first entry of a process, when the table that keeps the entries' code
# objects cannot be allocated at allocation n (see the test).

def first_entry(n):
    _testcapi, skip = testcapi()
    if skip:
        return skip
    import tav.version as m
    f = m.get_version_path

    def faulted_call():
        _testcapi.set_nomemory(n, n + 1)
        try:
            f()
        except BaseException as exc:
            _testcapi.remove_mem_hooks()
            return trace(exc)
        _testcapi.remove_mem_hooks()
        return "no failure"

    return [faulted_call(), failure(f), failure(f)]

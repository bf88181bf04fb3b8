"""The child side of test_concurrent_calls.py: get_version_path called from
several threads (CALLERS) while another thread rebinds and deletes os in the
module's globals and puts one into builtins."""
import builtins
import posixpath
import sys
import threading
import time

import call_cases as cp
import vocabulary as V

# The cases of call_cases.py that the callers make: name: (call of a Context,
# "path" for a result that some state of os allows or the NameError of no os,
# else the one outcome).
CALLERS = cp.callers(["positional", "keyword", "keyword built at run time", "no argument",
                      "argument None", "multiple values"])
NO_OS = cp.err("NameError", V.NO_OS, V.IN_BODY)


def os_with(dirname):
    return cp.fake_os(dirname=dirname, join=posixpath.join, normpath=posixpath.normpath)


def run(v, calls, deadline, copies=1):
    """Runs the callers and the mutator; each caller makes `calls` calls, or
    stops at the deadline (seconds from now), in `copies` threads each."""
    # Switch threads as often as the interpreter lets us.
    sys.setswitchinterval(1e-6)
    f, g, real_os = v.get_version_path, v.__dict__, v.os
    c = cp.Context(v)
    elsewhere = os_with(lambda p: "elsewhere")
    # Puts the real os back while a call is under way: that call still finishes
    # with the os.path objects it fetched first.
    midway = os_with(lambda p: (g.__setitem__("os", real_os), "midway")[1])
    paths = {cp.RESULT, "elsewhere/_version.txt", "midway/_version.txt"}
    stop = time.monotonic() + deadline
    report = {}
    report_lock = threading.Lock()

    def caller(name, call, expect):
        counts = {}
        unexpected = []
        for _ in range(calls):
            got = cp.call_outcome(call, c)
            if expect == "path":
                kind = got[1] if got[0] == "ok" and got[1] in paths else (
                    "no os" if got == NO_OS else None)
            else:
                kind = "expected" if got == expect else None
            if kind is None:
                if len(unexpected) < 5:
                    unexpected.append(repr(got))
                kind = "unexpected"
            counts[kind] = counts.get(kind, 0) + 1
            if time.monotonic() > stop:
                break
        with report_lock:
            mine = report.setdefault(name, {"counts": {}, "unexpected": []})
            for kind, n in counts.items():
                mine["counts"][kind] = mine["counts"].get(kind, 0) + n
            mine["unexpected"] += unexpected[:5 - len(mine["unexpected"])]

    done = threading.Event()
    changes = [0]

    def mutator():
        steps = [
            lambda: g.__setitem__("os", elsewhere),
            lambda: g.__setitem__("os", midway),
            lambda: g.pop("os", None),
            lambda: setattr(builtins, "os", real_os),
            lambda: g.pop("os", None),
            lambda: setattr(builtins, "os", elsewhere),
            lambda: builtins.__dict__.pop("os", None),
            lambda: g.__setitem__("os", real_os),
            lambda: g.pop("os", None),
            lambda: g.__setitem__("os", real_os),
        ]
        while not done.is_set():
            for step in steps:
                step()
                changes[0] += 1

    threads = [threading.Thread(target=caller, args=(name,) + spec)
               for name, spec in CALLERS.items() for _ in range(copies)]
    side = threading.Thread(target=mutator)
    side.start()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    side.join()
    builtins.__dict__.pop("os", None)
    g["os"] = real_os
    return {"report": report, "changes": changes[0], "after": f(cp.FILE)}


def scenario(calls, deadline, copies):
    """Scenario: run() on tav.version, imported here."""
    import tav.version as v
    return run(v, calls, deadline, copies)

"""get_version_path called from several threads while another thread rebinds
and deletes os in the module's globals and puts one into builtins: the
interpreter survives and every call gives one of the results that some state
of os allows, or the one exception that its arguments demand."""
import pytest

import legs
import scenario

CALLS_PER_THREAD = 100000
DEADLINE_SECONDS = 60

SCRIPT = legs.CHILD_PATH + """
import builtins, posixpath, sys, threading, time, types
import tav.version as v
import call_paths as cp
import vocabulary as V

CALLS, DEADLINE = %d, %d
# Switch threads as often as the interpreter lets us.
sys.setswitchinterval(1e-6)
f, g, real_os = v.get_version_path, v.__dict__, v.os


def os_with(dirname):
    return types.SimpleNamespace(path=types.SimpleNamespace(
        dirname=dirname, join=posixpath.join, normpath=posixpath.normpath))


elsewhere = os_with(lambda p: "elsewhere")
# Puts the real os back while a call is under way: that call still finishes
# with the os.path objects it fetched first.
midway = os_with(lambda p: (g.__setitem__("os", real_os), "midway")[1])
PATHS = {cp.RESULT, "elsewhere/_version.txt", "midway/_version.txt"}
NO_OS = ("NameError", V.NO_OS, V.IN_BODY)

CALLERS = {
    "positional": (lambda: f(cp.FILE), "path"),
    "keyword": (lambda: f(py_file_path=cp.FILE), "path"),
    "keyword built at run time": (lambda: f(**{cp.runtime("py_file_path"): cp.FILE}), "path"),
    "no argument": (lambda: f(), ("TypeError", V.count_message(0), V.BINDING)),
    "argument None": (lambda: f(None), ("TypeError", V.type_message("NoneType"), [])),
    "multiple values": (lambda: f(cp.FILE, py_file_path=cp.FILE),
                        ("TypeError", V.multiple_message(), V.BINDING)),
}


def outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:
        return (type(exc).__name__, str(exc), cp.module_entries(exc))


stop = time.monotonic() + DEADLINE
report = {}


def caller(name, call, expect):
    counts = {}
    unexpected = []
    for _ in range(CALLS):
        got = outcome(call)
        if expect == "path":
            kind = got[1] if got[0] == "ok" and got[1] in PATHS else (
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
    report[name] = {"counts": counts, "unexpected": unexpected}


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


threads = [threading.Thread(target=caller, args=(name,) + spec) for name, spec in CALLERS.items()]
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
emit({"report": report, "changes": changes[0], "after": f(cp.FILE)})
""" % (CALLS_PER_THREAD, DEADLINE_SECONDS)


@pytest.fixture(scope="module")
def result():
    return scenario.run(SCRIPT, timeout=DEADLINE_SECONDS + 120)


def test_every_thread_ran_and_os_changed(result):
    assert sorted(result["report"]) == sorted([
        "positional", "keyword", "keyword built at run time", "no argument", "argument None",
        "multiple values"])
    assert all(sum(r["counts"].values()) > 0 for r in result["report"].values())
    assert result["changes"] > 0


@pytest.mark.parametrize("name", ["positional", "keyword", "keyword built at run time",
                                  "no argument", "argument None", "multiple values"])
def test_each_result_is_one_that_os_allows(result, name):
    got = result["report"][name]
    assert got["unexpected"] == []
    assert "unexpected" not in got["counts"]


def test_module_works_afterwards(result):
    assert result["after"] == "/srv/app/tav/_version.txt"

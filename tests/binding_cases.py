"""The child side of tests/test_call_binding.py: the tables of steps of the
body and the look-up of `os` (each step a function, run in order on one
module), the dict watchers' rows, the oracle of the property and the other
scenarios; the calls' table is tests/call_cases.py.
"""
import atexit
import builtins
import ctypes
import os
import types

from call_cases import S, call_outcome, err, ok
from entry_frame_cases import CollidingKey
from vocabulary import IN_BODY, NO_OS, UNRESOLVABLE, module_entries, result_message

api = ctypes.pythonapi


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


def give_module_watcher_away():
    """Clears the module's watcher and hands its id to another extension."""
    clear_module_watcher()
    assert add_other_watcher() == module_watcher[0]


def unwatch_module_globals():
    """Stops the module's watcher watching its globals, with its own id."""
    import tav.version as m
    api.PyDict_Unwatch(module_watcher[0], ctypes.py_object(m.__dict__))


# How another party makes the module's watcher lose sight of its globals
# while the module runs (LOST_WHILE_RUNNING), by row name.
WATCHER_LOSSES = {
    "watcher cleared": clear_module_watcher,
    "watcher cleared and its id given away": give_module_watcher_away,
    "globals unwatched with the watcher's id": unwatch_module_globals,
}


# Before the import of the table of look-up cases, by row name.
def note_module_watcher():
    module_watcher.append(min(free_watcher_slots()))


WATCHER_ROWS = {
    "watcher cleared while the module runs": note_module_watcher,
    "a failed import before a retry": retry_after_a_failed_import,
    "every slot taken": lambda: take_watcher_slots(),
    "one slot left": lambda: take_watcher_slots(leave=1),
    "watcher cleared before a retry": lambda: lose_watcher_before_retry(False),
    "watcher cleared and its id given away before a retry": lambda: lose_watcher_before_retry(True),
}


def module_with_path(normpath):
    """A new module whose path is a fake os's."""
    module = types.ModuleType("os_like")
    module.path = fake_os(normpath).path
    return module


# ---------------------------------------------------------------------------
# The tables of steps: each step a function of the table's namespace `ns`
# (the module `m`, its function `f`, and what earlier steps keep), run in
# order; its outcome is what it returns or raises (call_cases.call_outcome).

GLOBALS, CACHED, CLEARED_WHILE_RUNNING, LOST_WHILE_RUNNING, LAZY, LAZY_ALL = [], [], [], [], [], []


def step(table, name, expect):
    def register(fn):
        table.append((name, fn, expect))
        return fn
    return register


def namespace(m):
    ns = types.SimpleNamespace(m=m, f=m.get_version_path, log=[])

    def rebinding_dirname(p):
        m.os = fake_os(lambda p: "after rebinding")
        return "D"

    ns.rebinding_dirname = rebinding_dirname
    return ns


def os_of(path):
    """A namespace whose path is `path`, and nothing else."""
    return types.SimpleNamespace(path=path)


# -- the body and the look-up of `os`: each step changes the module's globals
# or the builtins, so the steps run in this order.

@step(GLOBALS, "normpath returns None", ok(None))
def _(ns):
    ns.m.os = fake_os(lambda p: None)
    return ns.f("/a/b")


@step(GLOBALS, "normpath returns 42", err("TypeError", result_message("int"), IN_BODY))
def _(ns):
    ns.m.os = fake_os(lambda p: 42)
    return ns.f("/a/b")


@step(GLOBALS, "normpath returns a str subclass", err("TypeError", result_message("S"), IN_BODY))
def _(ns):
    ns.m.os = fake_os(lambda p: S("x"))
    return ns.f("/a/b")


@step(GLOBALS, "normpath result is returned itself", ok(True))
def _(ns):
    ns.m.os = fake_os(lambda p: TOKEN)
    return ns.f("/a") is TOKEN


@step(GLOBALS, "order of the body",
      ok(["D(/a/b)+_version.txt",
          [["path"], ["path"], ["path"], ["dirname", "/a/b"],
           ["join", "D(/a/b)", "_version.txt"], ["normpath", "D(/a/b)+_version.txt"]]]))
def _(ns):
    ns.m.os = fake_os(lambda p: p, ns.log)
    return [ns.f("/a/b"), [list(e) for e in ns.log]]


@step(GLOBALS, "rebound to the real os", ok("/a/_version.txt"))
def _(ns):
    ns.m.os = os
    return ns.f("/a/b")


@step(GLOBALS, "os.path is read at every call", ok(["one", "two"]))
def _(ns):
    holder = os_of(fake_os(lambda p: "one").path)
    ns.m.os = holder
    first = ns.f("/a")
    holder.path = fake_os(lambda p: "two").path
    result = [first, ns.f("/a")]
    ns.m.os = os
    return result


@step(GLOBALS, "the os module's path is read at every call",
      ok(["/a/_version.txt", "stand-in", "/a/_version.txt"]))
def _(ns):
    first = ns.f("/a/b")
    real_path = os.path
    os.path = fake_os(lambda p: "stand-in").path
    second = ns.f("/a/b")
    os.path = real_path
    return [first, second, ns.f("/a/b")]


@step(GLOBALS, "the os module's path is looked up through its new class",
      ok(["/a/_version.txt", "from the property", "/a/_version.txt"]))
def _(ns):
    first = ns.f("/a/b")
    os.__class__ = ModuleWithPathProperty
    second = ns.f("/a/b")
    os.__class__ = types.ModuleType
    return [first, second, ns.f("/a/b")]


@step(GLOBALS, "each read of os.path serves its own call",
      ok(["dirname3,join2,normpath1", "dirname6,join5,normpath4"]))
def _(ns):
    ns.m.os = numbered_os()
    result = [ns.f("/a"), ns.f("/a")]
    ns.m.os = os
    return result


@step(GLOBALS, "an os module whose dict is cleared has no path",
      err("AttributeError", "module has no attribute 'path'", IN_BODY))
def _(ns):
    ns.mo = types.ModuleType("os_like")
    ns.mo.path = os.path
    ns.m.os = ns.mo
    ns.f("/a/b")
    ns.mo.__dict__.clear()
    return ns.f("/a/b")


# A module whose dict key for "path" is a str subclass: every read goes
# through the host's attribute access, which may stop finding it.
@step(GLOBALS, "module with a str subclass key for path", ok("/a/_version.txt"))
def _(ns):
    ns.mo = types.ModuleType("os_like")
    ns.mo.__dict__[FadingKey("path")] = os.path
    ns.m.os = ns.mo
    return ns.f("/a/b")


@step(GLOBALS, "that key stops matching",
      err("AttributeError", "module 'os_like' has no attribute 'path'", IN_BODY))
def _(ns):
    FadingKey.matches = False
    return ns.f("/a/b")


@step(GLOBALS, "os without path",
      err("AttributeError", "'object' object has no attribute 'path'", IN_BODY))
def _(ns):
    ns.m.os = object()
    return ns.f("/a")


@step(GLOBALS, "dirname raises", err("ZeroDivisionError", "division by zero", IN_BODY))
def _(ns):
    ns.m.os = os_of(types.SimpleNamespace(dirname=lambda p: 1 / 0, join=None, normpath=None))
    return ns.f("/a")


@step(GLOBALS, "join missing",
      err("AttributeError", "'types.SimpleNamespace' object has no attribute 'join'", IN_BODY))
def _(ns):
    ns.m.os = os_of(types.SimpleNamespace(dirname=lambda p: p, normpath=None))
    return ns.f("/a")


@step(GLOBALS, "rebinding during a call keeps the fetched paths",
      ok(["D_version.txt", "after rebinding"]))
def _(ns):
    ns.m.os = os_of(types.SimpleNamespace(dirname=ns.rebinding_dirname,
                                             join=lambda a, b: a + b, normpath=lambda p: p))
    return [ns.f("/a"), ns.f("/a")]


@step(GLOBALS, "os deleted", err("NameError", NO_OS, IN_BODY))
def _(ns):
    del ns.m.os
    return ns.f("/a")


@step(GLOBALS, "os deleted again", err("NameError", NO_OS, IN_BODY))
def _(ns):
    return ns.f("/a")


@step(GLOBALS, "built-in os is used", ok("from builtins"))
def _(ns):
    builtins.os = fake_os(lambda p: "from builtins")
    return ns.f("/a")


@step(GLOBALS, "built-ins are read at every call", ok("another built-in"))
def _(ns):
    first = builtins.os
    builtins.os = fake_os(lambda p: "another built-in")
    result = ns.f("/a")
    builtins.os = first
    return result


@step(GLOBALS, "global shadows the built-in", ok("from globals"))
def _(ns):
    ns.m.os = fake_os(lambda p: "from globals")
    return ns.f("/a")


@step(GLOBALS, "built-in again once the global is gone", ok("from builtins"))
def _(ns):
    del ns.m.os
    return ns.f("/a")


def tagged_path(tag):
    """An os.path whose every function marks its result with `tag`; in no
    reference cycle, so that it is freed with the last module holding it."""
    return types.SimpleNamespace(dirname=lambda p: "dirname-" + tag,
                                 join=lambda a, b: a + ",join-" + tag,
                                 normpath=lambda p: p + ",normpath-" + tag)


# The free list hands the first module's freed dict to the second: its
# address then matches the caches', and the freeing must make them stale. Each
# of the call's three reads of os.path shows in the result.
@step(GLOBALS, "a built-in os module replaced by one made after it was freed",
      ok(["dirname-one,join-one,normpath-one", "dirname-two,join-two,normpath-two"]))
def _(ns):
    first = builtins.os
    mo = types.ModuleType("os_one")
    mo.path = tagged_path("one")
    builtins.os = mo
    one = ns.f("/a")
    del mo
    builtins.os = first
    mo = types.ModuleType("os_two")
    mo.path = tagged_path("two")
    builtins.os = mo
    result = [one, ns.f("/a")]
    builtins.os = first
    return result


@step(GLOBALS, "built-ins look-up raising an attribute error subclass",
      err("NameError", NO_OS, IN_BODY))
def _(ns):
    del builtins.os
    builtins.__class__ = BuiltinsRaising
    BuiltinsRaising.error = LookupBlocked("os")
    return ns.f("/a")


@step(GLOBALS, "built-ins look-up raising another error",
      err("LookupError", "os is blocked", IN_BODY))
def _(ns):
    BuiltinsRaising.error = LookupError("os is blocked")
    return ns.f("/a")


@step(GLOBALS, "built-ins look-up supplying os", ok("supplied"))
def _(ns):
    builtins.__class__ = BuiltinsSupplying
    return ns.f("/a")


@step(GLOBALS, "built-ins restored", ok("/a/_version.txt"))
def _(ns):
    builtins.__class__ = types.ModuleType
    ns.m.os = os
    return ns.f("/a/b")


@step(GLOBALS, "a failing dictionary search falls back to the built-ins",
      ok(["from builtins", "from builtins"]))
def _(ns):
    builtins.os = fake_os(lambda p: "from builtins")
    del ns.m.os
    ns.key = CollidingKey("os")
    ns.m.__dict__[ns.key] = "k"
    ns.m.os = fake_os(lambda p: "from globals")
    ns.key.raises = True
    result = [ns.f("/a"), ns.f("/a")]
    ns.key.raises = False
    return result


@step(GLOBALS, "the next change of the globals searches again", ok("/a/_version.txt"))
def _(ns):
    ns.m.__dict__.pop(ns.key)
    ns.m.os = os
    del builtins.os
    return ns.f("/a/b")


# -- what a call searches: after a change of the globals the reads of os
# search them; while they are unchanged they are not searched.

@step(CACHED, "unchanged globals are not searched", ok([True, 0, 0, True]))
def _(ns):
    from entry_frame_cases import plant
    key = CollidingKey("os")
    plant(ns.m.__dict__, key)  # every search for os compares it first
    compared = []
    for change in (True, False, False, True):
        if change:
            ns.m.__dict__["unrelated"] = object()
        key.compared = 0
        ns.f("/a/b")
        compared.append(key.compared)
    del ns.m.__dict__[key], ns.m.__dict__["unrelated"]
    # A search after a change compares the key (how often is the host's
    # affair: its look-up starts again when a comparison meets a changed
    # table); a call on unchanged globals compares it never.
    return [compared[0] > 0, compared[1], compared[2], compared[3] > 0]


@step(CACHED, "another thread's calls find what this thread's search kept", ok([True, 0]))
def _(ns):
    # An os made here, so that every reference to it is this thread's until
    # the other thread takes one (free-threaded builds: its shared reference
    # count is zero, and a hit must still take one). Not a module: the host
    # makes those with a nonzero shared count.
    import threading
    from entry_frame_cases import plant
    real = ns.m.os
    mine = types.SimpleNamespace(path=os.path)
    ns.m.os = mine
    key = CollidingKey("os")
    plant(ns.m.__dict__, key)  # every search for os compares it first
    key.compared = 0
    ns.f("/a/b")
    compared = [key.compared]
    key.compared = 0
    caller = threading.Thread(target=lambda: [ns.f("/a/b") for _ in range(3)])
    caller.start()
    caller.join()
    compared.append(key.compared)
    del ns.m.__dict__[key]
    ns.m.os = real
    return [compared[0] > 0, compared[1]]  # how often a search compares: as above


# -- the module's watcher cleared by someone else while the module runs:
# changes from then on go unseen until a cache searches again, which finds the
# watcher gone; from there every look-up searches.  A cache searches when the
# os it reads through the built-ins is another module.

@step(CLEARED_WHILE_RUNNING, "os deleted", err("NameError", NO_OS, IN_BODY))
def _(ns):
    del ns.m.os
    return ns.f("/a")


@step(CLEARED_WHILE_RUNNING, "a built-in os module", ok("one"))
def _(ns):
    builtins.os = module_with_path(lambda p: "one")
    return ns.f("/a")


@step(CLEARED_WHILE_RUNNING, "the watcher cleared", ok(None))
def _(ns):
    clear_module_watcher()


@step(CLEARED_WHILE_RUNNING, "another built-in os module", ok("two"))
def _(ns):
    builtins.os = module_with_path(lambda p: "two")
    return ns.f("/a")


@step(CLEARED_WHILE_RUNNING, "a global os again", ok("global"))
def _(ns):
    ns.m.os = fake_os(lambda p: "global")
    return ns.f("/a")


@step(CLEARED_WHILE_RUNNING, "a global os rebound", ok("rebound"))
def _(ns):
    ns.m.os = fake_os(lambda p: "rebound")
    return ns.f("/a")


@step(CLEARED_WHILE_RUNNING, "its path changed", ok(["three", "four"]))
def _(ns):
    ns.m.os = module_with_path(lambda p: "three")
    first = ns.f("/a")
    ns.m.os.path = fake_os(lambda p: "four").path
    return [first, ns.f("/a")]


@step(CLEARED_WHILE_RUNNING, "the global os deleted", ok("two"))
def _(ns):
    del ns.m.os
    return ns.f("/a")


# -- the module's watcher lost while the module runs, one way of
# WATCHER_LOSSES a row (ns.loss): every change from then on is seen at once,
# and no cache serves what the globals no longer hold. Each os bound here is
# held by the globals alone, so a rebinding frees the one it replaces.

@step(LOST_WHILE_RUNNING, "an os module", ok("A"))
def _(ns):
    ns.m.os = module_with_path(lambda p: "A")
    return ns.f("/a")


@step(LOST_WHILE_RUNNING, "the watcher lost", ok(None))
def _(ns):
    WATCHER_LOSSES[ns.loss]()


@step(LOST_WHILE_RUNNING, "another os module", ok(["B", "B"]))
def _(ns):
    ns.m.os = module_with_path(lambda p: "B")
    return [ns.f("/a"), ns.f("/a")]


@step(LOST_WHILE_RUNNING, "its path changed", ok("C"))
def _(ns):
    ns.m.os.path = fake_os(lambda p: "C").path
    return ns.f("/a")


@step(LOST_WHILE_RUNNING, "os deleted", err("NameError", NO_OS, IN_BODY))
def _(ns):
    del ns.m.os
    return ns.f("/a")


@step(LOST_WHILE_RUNNING, "os restored", ok("/a/_version.txt"))
def _(ns):
    ns.m.os = os
    return ns.f("/a/b")


# -- lazy imports (3.15 on): the modules the steps bind as os are lazy_os,
# lazy_os_unresolvable and plain_os (files of this folder).

@step(LAZY, "os bound by lazy import os",
      ok(["lazy_import", "/a/_version.txt", True, "/c/_version.txt"]))
def _(ns):
    exec("lazy import os", ns.m.__dict__)
    first = type(ns.m.__dict__["os"]).__name__
    return [first, ns.f("/a/b"), ns.m.__dict__["os"] is os, ns.f("/c/d")]


@step(LAZY, "os bound by a lazy import that cannot be resolved",
      err("ModuleNotFoundError", UNRESOLVABLE, IN_BODY))
def _(ns):
    exec("lazy import no_such_module_of_tav as os", ns.m.__dict__)
    return ns.f("/a")


@step(LAZY, "which stays unresolved", err("ModuleNotFoundError", UNRESOLVABLE, IN_BODY))
def _(ns):
    return ns.f("/a")


@step(LAZY, "an os module whose path is a lazy import",
      ok(["lazy_import", "/a/_version.txt", True, "/c/_version.txt"]))
def _(ns):
    import lazy_os
    ns.m.os = lazy_os
    first = type(lazy_os.__dict__["path"]).__name__
    return [first, ns.f("/a/b"), lazy_os.__dict__["path"] is os.path, ns.f("/c/d")]


@step(LAZY, "an os module whose path cannot be resolved",
      err("ModuleNotFoundError", UNRESOLVABLE, IN_BODY))
def _(ns):
    import lazy_os_unresolvable
    ns.m.os = lazy_os_unresolvable
    return ns.f("/a")


@step(LAZY, "whose path stays unresolved", err("ModuleNotFoundError", UNRESOLVABLE, IN_BODY))
def _(ns):
    return ns.f("/a")


# The import that resolves os rebinds it in the module, or deletes it, while
# the module resolves it (lazy_os_rebinding): the first read then gives what
# the resolution gave, the later reads what the globals hold, as in the host's
# own look-ups; the placeholder lives on while it is resolved.

# The lazy imports that bind os to lazy_os_rebinding: its form, and when the
# module's os is changed (while lazy_os_rebinding is imported, or when the
# from-import reads its attribute).
REBINDING_IMPORTS = {"import": ("lazy import lazy_os_rebinding as os", "import"),
                     "from": ("lazy from lazy_os_rebinding import itself as os", "import"),
                     "from whose attribute": ("lazy from lazy_os_rebinding import late as os",
                                              "attribute"),
                     "dotted import": ("lazy import lazy_os_package.inner as os", "import")}


for form in REBINDING_IMPORTS:
    step(LAZY, "os bound by a lazy %s that deletes it" % form,
         ok([["NameError", NO_OS], ["NameError", NO_OS], True]))(
        lambda ns, form=form: resolve_rebinding_os(ns, "delete", form))
    step(LAZY, "os bound by a lazy %s that deletes it and fails" % form,
         ok([["LookupError", "resolution failed"], ["NameError", NO_OS], True]))(
        lambda ns, form=form: resolve_rebinding_os(ns, "delete and fail", form))
    step(LAZY, "os bound by a lazy %s that rebinds it to None" % form,
         ok([["AttributeError", "'NoneType' object has no attribute 'path'"]] * 2 + [True]))(
        lambda ns, form=form: resolve_rebinding_os(ns, "none", form))
    step(LAZY, "os bound by a lazy %s that rebinds it to another os" % form,
         ok(["D(/a/b)+_version.txt", "other", True]))(
        lambda ns, form=form: resolve_rebinding_os(ns, "other", form))


@step(LAZY, "os restored", ok("/a/_version.txt"))
def _(ns):
    ns.m.os = os
    return ns.f("/a/b")


# With every import lazy (-X lazy_imports=all): the module's own import of os
# stays eager; the imports of Python code become lazy.

@step(LAZY_ALL, "the module imports", ok("1.2.3\n"))
def _(ns):
    return ns.m.__version__


@step(LAZY_ALL, "import os in the globals", ok(["lazy_import", "/a/_version.txt", True]))
def _(ns):
    exec("import os", ns.m.__dict__)
    return [type(ns.m.__dict__["os"]).__name__, ns.f("/a/b"), ns.m.__dict__["os"] is os]


@step(LAZY_ALL, "an os module's import of its path",
      ok(["lazy_import", "/a/_version.txt", "/c/_version.txt"]))
def _(ns):
    import plain_os as module
    ns.m.os = module
    return [type(module.__dict__["path"]).__name__, ns.f("/a/b"), ns.f("/c/d")]


# What the next import of lazy_os_rebinding does to the module's os.
rebinding_plan = {}


def rebind_os():
    """Deletes the module's os (and then fails), or rebinds it to None or to
    another os, as rebinding_plan says."""
    g, how = rebinding_plan["globals"], rebinding_plan["how"]
    if how.startswith("delete"):
        del g["os"]
    else:
        g["os"] = None if how == "none" else module_with_path(lambda p: "other")
    # The placeholder's reference count, now that the globals let go of it:
    # that of a live object only while something holds it (once freed, the
    # allocator reuses or poisons the field).
    count = ctypes.c_ssize_t.from_address(rebinding_plan["placeholder"]).value
    rebinding_plan["placeholder alive"] = 0 < count < 1 << 20
    if how == "delete and fail":
        raise LookupError("resolution failed")


def resolve_rebinding_os(ns, how, form):
    """Binds os to a lazy import of lazy_os_rebinding (of REBINDING_IMPORTS'
    `form`), whose import does `how` (rebind_os) to the module's os while the
    module resolves it; two calls, each its result or [exception type,
    message], then whether the placeholder lived on while it was resolved."""
    import sys
    sys.modules.pop("lazy_os_rebinding", None)
    for module in ("lazy_os_package.inner", "lazy_os_package"):
        sys.modules.pop(module, None)
    statement, when = REBINDING_IMPORTS[form]
    rebinding_plan.update(globals=ns.m.__dict__, how=how, when=when)
    exec(statement, ns.m.__dict__)
    rebinding_plan["placeholder"] = id(ns.m.__dict__["os"])
    out = []
    for _ in range(2):
        try:
            out.append(ns.f("/a/b"))
        except (NameError, AttributeError, LookupError) as exc:
            out.append([type(exc).__name__, str(exc)])
    return out + [rebinding_plan["placeholder alive"]]


TABLES = {"globals": GLOBALS, "cached": CACHED, "cleared while running": CLEARED_WHILE_RUNNING,
          "lost while running": LOST_WHILE_RUNNING, "lazy": LAZY, "lazy all": LAZY_ALL}


def run_table(table, watcher_row=None, row_facts=False):
    """Scenario: the steps of TABLES[table] in order, on tav.version imported
    after watcher_row (a row of WATCHER_ROWS, or of WATCHER_LOSSES: the
    module's watcher is then noted, and lost at the table's step) has prepared
    the dict watchers;
    {step name: its outcome}, with row_facts also "slots left" (the free dict
    watcher slots after the import) and "imported" (the module's __version__)."""
    if watcher_row is not None:
        WATCHER_ROWS.get(watcher_row, note_module_watcher)()
    import tav.version as m
    out = {}
    if row_facts:
        out["slots left"] = call_outcome(lambda _: len(free_watcher_slots()), None)
        out["imported"] = call_outcome(lambda _: m.__version__, None)
    ns = namespace(m)
    ns.loss = watcher_row
    for name, fn, _ in TABLES[table]:
        out[name] = call_outcome(fn, ns)
    return out


# ---------------------------------------------------------------------------
# A failed import's function searches its abandoned globals for `os`, and a
# key there that hashes like "os" runs a successful import midway. The search
# finds the abandoned globals' own os; the new module's caches must not keep it.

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
# globals first, and from then on a cache must not serve a value of the
# previous ones.  The first import fails at the version file, and its
# function's caches are filled; then each attempt initialises a new module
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

"""The child side of test_hit_windows.py: scenarios that gdb
(hit_windows_gdb.py) stops inside a free-threaded hit's lock-free read, in
the window of a few instructions between two of its checks, while it does
what another thread could do there.

A scenario marks the calls that gdb acts on by their argument,
marked(STEP): gdb reads it at the entry of get_version_path. The steps:
  act      gdb stops this call in the plan's window and calls act() in the
           stopped thread: what another thread does in that window;
  park     gdb stops this thread (the writer) in a search, before it stores
           what it found, calls parked() in it, and from then on runs only
           the main thread;
  hit      gdb stops this call in the plan's window, runs the parked writer
           alone until its store is made, then the main thread alone again;
  release  every thread runs again.
Between park and release only the main thread runs, so nothing there may
wait for the writer (the collector is off: a collection stops the world).
"""
import gc
import posixpath
import sys
import threading
import types
import weakref

# What gdb's marks look like: marked("act") is "/@gdb/act/__init__.py".
MARK = "@gdb"


def marked(step):
    return "/%s/%s/__init__.py" % (MARK, step)


def ten_lines(py_file_path):
    """The ten Python lines' body, with os.path the host's posixpath."""
    return posixpath.normpath(posixpath.join(posixpath.dirname(py_file_path), "_version.txt"))


def stale_path():
    """An os.path whose every result says it was used: a module, so that
    the module caches it as they cache os.path."""
    path = types.ModuleType("stale_path")
    path.dirname = lambda p: "stale:dirname"
    path.join = lambda *parts: "stale:join"
    path.normpath = lambda p: "stale:" + p
    return path


class PlainOs:
    """An os that is no module: every call reads it through the globals'
    hit of get_module_global (the whole read of take_cached_os_path gives up
    at its attribute, which only a module's dict serves)."""
    __slots__ = ("path", "__weakref__")

    def __init__(self, path):
        self.path = path


def module_os(name, path):
    os = types.ModuleType(name)
    os.path = path
    return os


# What act() runs, set by the scenario before its marked call.
pending = []
# What act() and parked() report.
done = {}


def act():
    """Called by gdb in the stopped thread, in the window."""
    done["acted"] = True
    pending.pop()()


def parked():
    """Called by gdb in the writer once it is stopped before its store."""
    done["parked"] = True
    writer_parked.set()


writer_parked = threading.Event()


def reuse_block(make, address, limit=1 << 16):
    """Makes objects with make() until one takes the block at `address`
    (a freed object's), keeping them all so that the allocator moves on;
    the one found also gets a weak reference, as objects that other threads
    read do (a nonzero shared count). Gives (the objects, whether found)."""
    made = []
    for _ in range(limit):
        obj = make()
        made.append(obj)
        if id(obj) == address:
            made.append(weakref.ref(obj))
            return made, True
    return made, False


def reused_block():
    """The hit reads the cached os and, before it takes its reference, the
    globals' os is rebound, the old object freed and its block taken by
    another object of the same type. The call must give the new os's path:
    the reference taken on the block is given back after the second stamp
    check."""
    gc.disable()
    import tav.version as v
    v.os = PlainOs(posixpath)
    f = v.get_version_path
    warm = [f("/srv/a/__init__.py"), f("/srv/b/__init__.py")]  # searched, then hit
    address = id(v.os)
    old = weakref.ref(v.os)
    kept = {}

    def rebind_and_reuse():
        v.os = PlainOs(posixpath)  # the old os is freed here
        kept["freed"] = old() is None
        kept["made"], kept["found"] = reuse_block(lambda: PlainOs(stale_path()), address)

    pending.append(rebind_and_reuse)
    got = f(marked("act"))
    return {"warm": warm, "got": got, "expected": ten_lines(marked("act")),
            "freed": kept.get("freed"), "reused": kept.get("found", False),
            "after": f(marked("after")), "expected after": ten_lines(marked("after")), **done}


def replaced_globals():
    """Every import fails (no version file) after binding get_version_path,
    and each import again replaces the module's globals. A search holds the
    globals it read and, before it reads their stamp, an import again
    replaces them: what it finds in the replaced globals must not be kept
    as current. The next call must read the new globals' os."""
    gc.disable()
    import importlib

    def attempt():
        try:
            importlib.import_module("tav.version")
        except FileNotFoundError as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            return tb.tb_frame.f_globals["get_version_path"]
        raise AssertionError("the import succeeded without a version file")

    f = attempt()
    old_globals = f.__globals__
    warm = f("/srv/a/__init__.py")
    old_globals["os"] = PlainOs(stale_path())  # the next call searches
    made = []
    pending.append(lambda: made.append(attempt()))
    during = f(marked("act"))
    return {"warm": warm, "during": during, "replaced": made != [] and
            made[0].__globals__ is not old_globals,
            "got": f(marked("after")), "expected": ten_lines(marked("after")), **done}


def writer_parked_in_search(setup, rebind):
    """A writer thread calls first (its call searches, and gdb parks it
    before its store); the main thread then rebinds os, calls (searching
    afresh), and calls again: gdb stops that hit in its window and lets the
    writer make its store there. Gives both threads' results."""
    gc.disable()
    import tav.version as v
    f = v.get_version_path
    setup(v)
    results = {}

    def writer():
        try:
            results["writer"] = f(marked("park"))
        finally:
            writer_parked.set()  # also when gdb did not park it: the result says so

    thread = threading.Thread(target=writer)
    thread.start()
    writer_parked.wait()
    if not done.get("parked"):
        thread.join()
        return {"error": "the writer was not parked", **results}
    rebind(v)
    results["fresh"] = f("/srv/fresh/__init__.py")
    results["got"] = f(marked("hit"))
    f(marked("release"))
    thread.join()
    return {**results, "expected": ten_lines(marked("hit")), **done}


def stamp_changed_in_window():
    """The writer searched os (an old one) before a rebinding and stores it
    with its old stamp while the main thread's hit, past its first stamp
    check, is about to read the value: the hit must see the stamp move."""
    old = PlainOs(stale_path())

    def setup(v):
        v.os = old  # kept alive here: only the store's timing matters

    def rebind(v):
        v.os = PlainOs(posixpath)

    return writer_parked_in_search(setup, rebind)


def attribute_written_in_window():
    """The writer read os (an old module) before a rebinding and stores what
    it found for os.path while the main thread's hit of os.path has read the
    cache's dict and stamp, not yet its value: the hit must see that the
    cache was written meanwhile."""
    old = module_os("old_os", stale_path())

    def setup(v):
        v.os = old

    def rebind(v):
        v.os = module_os("new_os", posixpath)

    return writer_parked_in_search(setup, rebind)


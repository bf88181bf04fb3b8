"""The child side of test_stress.py: without the GIL (a free-threaded build),
many threads call get_version_path (positional, keyword, failing) while
others rebind os, os.path and other module globals with freshly made
objects; first calls race each other; attribute stores race reads. Every
object a rebinding makes is watched through a weak reference, so that what
a cache kept past its life shows up."""
import gc
import posixpath
import sys
import threading
import time
import types
import warnings
import weakref

import call_cases as cp
import vocabulary as V

# The cases of call_cases.py that the callers make: name: (call of a Context,
# "path" for a result that some os allows, else the one outcome).
CALLERS = cp.callers(["positional", "keyword", "keyword built at run time", "no argument",
                      "two positional", "argument None", "positional and unexpected keyword"])
FRESH_PATH = "fresh/_version.txt"


def until(stop, done=None):
    """Rounds until time.monotonic() reaches `stop`, at least one: a thread
    that starts late on a loaded machine (or under ThreadSanitizer) still
    takes its turn. With `done` (an event), also until it is set."""
    yield
    while time.monotonic() < stop or (done is not None and not done.is_set()):
        yield


def count_outcomes(call, c, expect, stop, allowed=(), done=None):
    """Calls until `stop` (and `done`, as until's): the counts of each kind of
    outcome (classify's, or that of an (kind, outcome) pair of `allowed`), and
    up to five unexpected."""
    counts, unexpected = {}, []
    for _ in until(stop, done):
        for _ in range(50):
            got = cp.call_outcome(call, c)
            kind = classify(got, expect) or next((k for k, o in allowed if o == got), None)
            if kind is None:
                kind = "unexpected"
                if len(unexpected) < 5:
                    unexpected.append(repr(got))
            counts[kind] = counts.get(kind, 0) + 1
    return counts, unexpected


def classify(got, expect):
    if expect == "path":
        return got[1] if got[0] == "ok" and got[1] in (cp.RESULT, FRESH_PATH) else None
    return "expected" if got == expect else None


class Unrelated:
    """Another module global, rebound to change the globals' stamp."""


class Namespace:
    """A plain object with attributes: unlike a module (which a free-threaded
    3.13 makes immortal once a thread has started), freed when let go of."""


class Made:
    """Makes the fresh objects the mutators bind. The plain ones are watched
    through weak references, so that what a cache kept past its life shows."""

    def __init__(self):
        self.watched = []
        self.lock = threading.Lock()
        self.served = threading.Event()  # a caller's call went through a fresh dirname

    def watch(self, obj):
        with self.lock:
            self.watched.append(weakref.ref(obj))
        return obj

    def path_of(self, fresh, kind):
        path = kind()
        path.dirname = self.fresh_dirname if fresh else posixpath.dirname
        path.join, path.normpath = posixpath.join, posixpath.normpath
        return path

    def fresh_dirname(self, p):
        self.served.set()
        return "fresh"

    def os(self, fresh, n):
        # Module objects every other time, so that the module's attribute
        # cache serves them; plain objects (watched) otherwise.
        if n % 2:
            os = types.ModuleType("fresh_os")
            os.path = self.path_of(fresh, lambda: types.ModuleType("fresh_path"))
            return os
        os = self.watch(Namespace())
        os.path = self.watch(self.path_of(fresh, Namespace))
        return os

    def alive(self):
        gc.collect()
        return sum(ref() is not None for ref in self.watched)


def run_calls(v, threads_per_caller, mutators, seconds):
    """Callers and mutators for `seconds`; returns each caller's counts."""
    f, g, real_os = v.get_version_path, v.__dict__, v.os
    c = cp.Context(v)
    made = Made()
    stop = time.monotonic() + seconds
    report = {}
    report_lock = threading.Lock()

    def caller(name, call, expect):
        # Until a call has gone through a fresh os too: on few cores the
        # host may leave the mutators unscheduled for the whole run.
        counts, unexpected = count_outcomes(call, c, expect, stop, done=made.served)
        with report_lock:
            mine = report.setdefault(name, {"counts": {}, "unexpected": []})
            for kind, n in counts.items():
                mine["counts"][kind] = mine["counts"].get(kind, 0) + n
            mine["unexpected"] += unexpected

    changes = [0] * mutators

    def mutator(index):
        n = 0
        for _ in until(stop):
            step = n % 4
            if step == 0:
                g["os"] = made.os(n % 3 == 0, n // 4)         # a fresh os
                if n == 0:
                    # The first one (its dirname gives "fresh") stays until a
                    # caller's call has gone through it, and the callers go on
                    # until then: how soon a thread runs between two of the
                    # churn's steps is the scheduler's affair (on 2 cores, with
                    # the callers busy, it may be never).
                    made.served.wait()
            elif step == 1:
                os = g.get("os")
                if isinstance(os, types.ModuleType) and os is not real_os:
                    os.path = made.path_of(False, lambda: types.ModuleType("fresh_path"))
                elif isinstance(os, Namespace):
                    os.path = made.watch(made.path_of(False, Namespace))  # a fresh os.path
            elif step == 2:
                g["unrelated_%d" % index] = made.watch(Unrelated())
            else:
                g["os"] = real_os
            n += 1
        changes[index] = n

    threads = [threading.Thread(target=caller, args=(name,) + spec)
               for name, spec in CALLERS.items() for _ in range(threads_per_caller)]
    threads += [threading.Thread(target=mutator, args=(i,)) for i in range(mutators)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    g["os"] = real_os
    for i in range(mutators):
        g.pop("unrelated_%d" % i, None)
    after = f(cp.FILE)   # refreshes every os.path cache: they let go of what they kept
    return {"report": report, "changes": changes, "after": after, "alive": made.alive(),
            "gil": sys._is_gil_enabled()}


def run_imports(threads):
    """`threads` threads import the module at once, first in the process:
    gives how many module objects they saw and the failures."""
    import importlib
    barrier = threading.Barrier(threads)
    seen, failures = [], []

    def importer():
        barrier.wait()
        try:
            seen.append(id(importlib.import_module("tav.version")))
        except Exception as exc:
            failures.append(repr(exc))

    started = [threading.Thread(target=importer) for _ in range(threads)]
    for t in started:
        t.start()
    for t in started:
        t.join()
    return {"modules": len(set(seen)), "imports": len(seen), "failures": failures}


# The failing calls whose messages the module formats once and keeps.
KEPT_MESSAGES = ["no argument", "two positional"]


def message_of(call, c):
    try:
        call(c)
    except TypeError as exc:
        return exc.args[0]


class SpinStart:
    """Lets `parties` threads go at one instant: each spins until the last
    has arrived, so that their next steps overlap (a barrier wakes its
    sleepers one after the other, far apart for a first call's few steps)."""

    def __init__(self, parties):
        self.parties, self.arrived, self.lock = parties, 0, threading.Lock()

    def wait(self):
        with self.lock:
            self.arrived += 1
        while self.arrived < self.parties:
            pass


def run_first_calls(v, threads):
    """`threads` threads make their first calls at once, right after the
    import: each kind of call in turn, from all of them together. Gives the
    kinds of outcome per call, and for the kept messages whether every first
    call's message is the one kept (a message made twice would be lost)."""
    # The callers' cases read c.f alone; a Context would read the function's
    # attributes before its first calls.
    c = types.SimpleNamespace(f=v.get_version_path)
    kinds_of, one_message = {}, {}
    for name, (call, expect) in CALLERS.items():
        start = SpinStart(threads)
        kinds, messages = [], []

        def first():
            start.wait()
            if name in KEPT_MESSAGES:
                messages.append(message_of(call, c))
            kinds.append(classify(cp.call_outcome(call, c), expect))

        started = [threading.Thread(target=first) for _ in range(threads)]
        for t in started:
            t.start()
        for t in started:
            t.join()
        kinds_of[name] = sorted(set(map(str, kinds)))
        if name in KEPT_MESSAGES:
            kept = message_of(call, c)
            one_message[name] = all(m is kept for m in messages)
    return {"kinds": kinds_of, "one message": one_message}


def stored_value(attribute, i):
    """The i-th value a store of the attribute keeps, made at run time, so
    that each store frees the one before."""
    text = "v%d" % i
    takes = V.KINDS[attribute.kind].takes
    return (text,) if takes is tuple else {"k": text} if takes is dict else text


# Every settable attribute (one name of each stored field) with its values.
STORES = {a.name: (lambda i, a=a: stored_value(a, i))
          for a in V.PRIMARIES if V.KINDS[a.kind].takes != ()}
# Each read goes through the function type's own slots and descriptors: every
# attribute, the repr, the reduction and a call. Not through the host's
# instance-dict look-up (a method found on the type, such as f.__reduce__):
# 3.13.15's generic attribute look-up takes the __dict__ it read without the
# lock and increments its count after a store of __dict__ may have freed it.
# Pure Python shows that host fault without the module: a thread replacing a
# Python function's __dict__ while others read its __reduce__ ends in
# "PyMutex_Unlock: unlocking mutex that is not locked".
READS = [repr, lambda f: type(f).__reduce__(f), lambda f: f(cp.FILE)] + [
    (lambda f, name=a.name: getattr(f, name)) for a in V.FUNCTION_ATTRIBUTES]


def run_attributes(v, readers, seconds, stores=STORES, storers=1):
    """Stores into every settable attribute of `stores` (from `storers` threads
    each) while other threads read them all; gives the reads' failures and
    whether the last stores stand."""
    warnings.simplefilter("ignore", RuntimeWarning)   # the defaults' stores warn
    f = v.get_version_path
    stop = time.monotonic() + seconds
    failures = []

    def storer(name, make):
        i = 0
        for _ in until(stop):
            setattr(f, name, make(i))
            i += 1
        setattr(f, name, make(-1))

    def reader():
        for _ in until(stop):
            for read in READS:
                try:
                    read(f)
                except Exception as exc:
                    if len(failures) < 5:
                        failures.append(repr(exc))

    threads = [threading.Thread(target=storer, args=item)
               for item in stores.items() for _ in range(storers)]
    threads += [threading.Thread(target=reader) for _ in range(readers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    last = {name: getattr(f, name) == make(-1) for name, make in stores.items()}
    f.__qualname__ = f.__name__ = "get_version_path"
    f.__module__ = V.MODULE_NAME
    return {"failures": failures, "last": last, "repr": repr(f).split(" at ")[0],
            "call": f(cp.FILE)}


def scenario(first_callers, threads_per_caller, mutators, seconds):
    """Scenario: racing first imports, then racing first calls, the calls
    against the rebindings and the attribute stores against the reads."""
    imports = run_imports(first_callers)
    gil_after_import = sys._is_gil_enabled()
    import tav.version as v
    first = run_first_calls(v, first_callers)
    return {"imports": imports, "gil_after_import": gil_after_import, "first": first,
            "calls": run_calls(v, threads_per_caller, mutators, seconds),
            "attributes": run_attributes(v, 4, seconds)}


def run_attribute_race(attribute, storers, readers, seconds):
    """Scenario: many threads store into one attribute while more read every
    attribute (run_attributes)."""
    import tav.version as v
    return run_attributes(v, readers, seconds, {attribute: STORES[attribute]}, storers)


class KeyWaitingForStore:
    """A key of the module's globals that hashes as "os" and stands before it
    in the dict, so that a search for os compares it. Its first comparison
    waits, spinning (a thread that blocks would let go of the locks it holds),
    until another thread has stored into the globals, or until `limit`
    seconds have passed: then it gives up."""

    def __init__(self, limit):
        self.limit, self.entered, self.stored, self.gave_up = limit, False, False, False
        self.armed = False   # compares at once until armed (putting os behind it compares)

    def __hash__(self):
        return hash("os")

    def __eq__(self, other):
        if self.armed and not self.entered:
            self.entered = True
            stop = time.monotonic() + self.limit
            while not self.stored and not self.gave_up:
                self.gave_up = time.monotonic() > stop
        return False


def run_search_while_a_key_waits_for_a_store(limit):
    """Scenario: a call searches the globals for os, whose comparison with
    another key waits for another thread's store into the globals. The host's
    own look-up holds no lock of the dict while keys compare, so the store
    goes through. Gives whether the comparison gave up waiting, and the call's
    result. (The call is made by the thread that made the key: another thread
    could not take a reference to it without the dict's lock, and the host
    would then compare under that lock, for the module and for itself.)"""
    import tav.version as v
    g, f = v.__dict__, v.get_version_path
    key = KeyWaitingForStore(limit)
    real_os = g.pop("os")
    g[key] = None          # the first free slot of os's hash
    g["os"] = real_os      # behind it
    key.armed = True

    def storer():
        while not key.entered and not key.gave_up:
            time.sleep(0.001)
        g["stored_while_comparing"] = True
        key.stored = True
    stores = threading.Thread(target=storer)
    stores.start()
    called = f(cp.FILE)
    stores.join()
    del g[key], g["stored_while_comparing"]
    return {"gave up": key.gave_up, "call": called, "after": f(cp.FILE)}


def rebind_os(g, real_os):
    """os bound to a fresh plain object for one call, then rebound: the object."""
    fresh = Namespace()
    fresh.path = posixpath
    g["os"] = fresh
    return fresh, lambda: g.__setitem__("os", real_os)


def rebind_os_path(g, real_os):
    """os bound to a module whose path is a fresh plain object for one call (a
    module's attribute is cached), then that path rebound: the object."""
    os = types.ModuleType("fresh_os")
    fresh = os.path = Namespace()
    fresh.dirname, fresh.join, fresh.normpath = posixpath.dirname, posixpath.join, posixpath.normpath
    g["os"] = os

    def rebind():
        os.path = posixpath
        return os   # kept: only os.path was rebound
    return fresh, rebind


REBINDINGS = {"os": rebind_os, "os.path": rebind_os_path}


def run_rebound_object_let_go(rebinding):
    """Scenario: one call through a freshly bound os or os.path, which the
    look-up caches then keep, and the name rebound: gives whether the object is
    still alive after gc.collect() (the host's own look-ups let go of it at
    once), and after the next call."""
    import tav.version as v
    g, f = v.__dict__, v.get_version_path
    real_os = g["os"]
    fresh, rebind = REBINDINGS[rebinding](g, real_os)
    called = f(cp.FILE)
    watched = weakref.ref(fresh)
    del fresh
    kept = rebind()
    gc.collect()
    alive = watched() is not None
    g["os"] = real_os
    after = f(cp.FILE)
    gc.collect()
    del kept
    return {"call": called, "alive after rebinding": alive,
            "alive after the next call": watched() is not None, "after": after}


def run_failed_imports_while_calling(threads_per_caller, seconds):
    """With no version file every import fails after get_version_path is
    bound: callers call the first failed import's function while another
    thread imports again and again, each attempt replacing the module's
    globals and built-ins with its own. Gives each caller's counts and the
    attempts made meanwhile."""
    import importlib

    def attempt():
        try:
            importlib.import_module("tav.version")
        except FileNotFoundError as exc:
            return V.module_frame(exc).f_globals["get_version_path"]
        raise AssertionError("the import succeeded without a version file")

    f = attempt()
    c = cp.Context(types.SimpleNamespace(get_version_path=f, os=f.__globals__["os"]))
    # A call that comes while an attempt has bound its globals but not yet
    # os in them finds no os: a state the attempts go through.
    os_not_yet_bound = cp.err("NameError", V.NO_OS, V.IN_BODY)
    stop = time.monotonic() + seconds
    report = {}
    report_lock = threading.Lock()

    def caller(name, call, expect):
        counts, unexpected = count_outcomes(call, c, expect, stop,
                                            [("os not yet bound", os_not_yet_bound)])
        with report_lock:
            report[name] = report.get(name, []) + [{"counts": counts, "unexpected": unexpected}]

    attempts = [0]

    def importer():
        for _ in until(stop):
            attempt()
            attempts[0] += 1

    threads = [threading.Thread(target=caller, args=(name,) + spec)
               for name, spec in CALLERS.items() for _ in range(threads_per_caller)]
    threads.append(threading.Thread(target=importer))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return {"report": report, "attempts": attempts[0], "gil": sys._is_gil_enabled()}


def run_recreations(threads, rounds):
    """Threads create and execute the imported module again and again at once,
    as the import machinery's own functions do (_imp.create_dynamic and
    exec_dynamic): each creation hands back the one module, whose state block
    of the previous round it frees while the host replaces that block. Gives
    the modules seen, the results of exec and a call made afterwards."""
    import _imp
    import importlib.util
    import tav.version as v
    spec = importlib.util.find_spec("tav.version")
    barrier = threading.Barrier(threads)
    seen, results, lock = set(), set(), threading.Lock()

    def recreate():
        barrier.wait()
        for _ in range(rounds):
            module = _imp.create_dynamic(spec)
            result = _imp.exec_dynamic(module)
            with lock:
                seen.add(id(module))
                results.add(result)

    started = [threading.Thread(target=recreate) for _ in range(threads)]
    for t in started:
        t.start()
    for t in started:
        t.join()
    return {"modules": [m == id(v) for m in seen], "exec results": sorted(results),
            "call": v.get_version_path("/a/b"), "gil": sys._is_gil_enabled()}

"""The cases of call_cases.py that the legs run many times (its `repeated`
ones), driven over and over in one scenario child: what each leaves behind in
the reference total, the allocated blocks and the counts of the objects it
names (tests/test_references.py, in the suite and the reference leg;
reliability/faults.py drives the same cases under allocation failure)."""
import array
import gc
import itertools
import sys
import types
import warnings

from call_cases import FILE, REPEATED, Context, drive

PATHS = REPEATED
NAMES = [p.name for p in PATHS]


_SINGLETONS = (None, True, False, Ellipsis, NotImplemented)


def shared_by_all(obj):
    """The singletons and the cached small ints: any code moves their counts."""
    return any(obj is s for s in _SINGLETONS) or type(obj) is int and -5 <= obj <= 256


def named_objects(p, c):
    """The objects that outlive path p's calls: what the Context holds (the
    function, its attribute values, os, the module's dict), os.path, FILE, and
    whatever the path's functions hold or name (constants, closure cells, module
    globals, Context attributes), followed into tuples, lists, namespaces and
    functions."""
    found = {}

    def add(obj):
        if shared_by_all(obj) or id(obj) in found:
            return
        found[id(obj)] = obj
        if isinstance(obj, (tuple, list)):
            for item in obj:
                add(item)
        elif isinstance(obj, types.SimpleNamespace):
            for item in vars(obj).values():
                add(item)
        elif isinstance(obj, types.FunctionType):
            for cell in obj.__closure__ or ():
                add(cell.cell_contents)
            add_code(obj.__code__, obj.__globals__)

    def add_code(code, module_globals):
        for const in code.co_consts:
            if isinstance(const, types.CodeType):
                add_code(const, module_globals)
            else:
                add(const)
        for name in code.co_names:
            for where in (module_globals, vars(c)):
                if name in where:
                    add(where[name])

    for obj in (*vars(c).values(), c.os.path, FILE, p.call, p.setup, p.teardown):
        add(obj)
    return list(found.values())


def _mark(marks, start, total, tracked):
    """Writes the reference total (0 without one), the allocated blocks and each
    tracked object's reference count into marks from `start` on.  A function of
    its own, so that its locals are gone before the next mark."""
    marks[start] = total() if total else 0
    marks[start + 1] = sys.getallocatedblocks()
    for i, obj in enumerate(tracked):
        marks[start + 2 + i] = sys.getrefcount(obj)


def measure(p, c, rounds, warm, iterations):
    """Path p driven `warm` times, then `rounds` rounds of `iterations` times,
    and more rounds while the last one moved a count by half of one per run or
    more (counts.left_behind), up to counts.max_rounds: the host's caches may
    still be settling after the warm-up (pickle's round trip fills the type
    attribute cache, some dozens of blocks a round for a while); a leak never
    settles.

    Gives the first outcome, an outcome that differed (or None), and for each
    round the change since the warm-up: of the reference total (None without a
    debug interpreter), of the allocated blocks, and of the reference count of
    each object the path names, for those that changed ("objects").
    """
    import counts
    tracked = named_objects(p, c)
    total = getattr(sys, "gettotalrefcount", None)
    width = 2 + len(tracked)
    most = max(rounds, counts.max_rounds(iterations))
    marks = array.array("q", bytes(8 * width * (most + 1)))
    first = drive(p, c)
    changed = None

    def settled(r):
        start, before = r * width, (r - 1) * width
        return not any(counts.left_behind(marks[start + i] - marks[before + i], iterations)
                       for i in range(width))

    r = 0
    while True:
        # repeat(): no loop counter whose int object would show up in the counts.
        for _ in itertools.repeat(None, iterations if r else warm):
            if drive(p, c) != first:
                changed = repr(drive(p, c))
        gc.collect()
        _mark(marks, r * width, total, tracked)
        if r >= rounds and (r == most or settled(r)):
            break
        r += 1

    def change(column):
        return [marks[i * width + column] - marks[column] for i in range(1, r + 1)]

    objects = {}
    for i, obj in enumerate(tracked):
        if any(change(2 + i)):
            objects[repr(obj)[:80]] = change(2 + i)
    return {"outcome": first, "changed": changed, "refs": change(0) if total else None,
            "blocks": change(1), "objects": objects}


def kept(p, got, iterations):
    """What measure()'s result `got` for path p, in rounds of `iterations`
    runs, shows left behind: {} when nothing."""
    # The host's caches may settle for some rounds (measure() goes on until
    # one does), and may hold a reference to a name the path looks up: the
    # last round decides (counts.last_round_left).
    import counts
    out = {}
    if got["refs"] is not None and counts.last_round_left(got["refs"], iterations):
        out["refs"] = got["refs"]
    objects = {name: changes for name, changes in got["objects"].items()
               if counts.last_round_left(changes, iterations)}
    if objects:
        out["objects"] = objects
    if counts.last_round_left(got["blocks"], iterations):
        out["blocks"] = got["blocks"]
    return out


def measured(rounds, warm, iterations):
    """Scenario: measure's result for every path, by name."""
    warnings.simplefilter("ignore", RuntimeWarning)
    import tav.version as v
    c = Context(v)
    return {p.name: measure(p, c, rounds, warm, iterations) for p in PATHS}

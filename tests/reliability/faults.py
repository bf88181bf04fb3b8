"""Allocation failure injected into the call paths and the import (child side).

_testcapi.set_nomemory(start, stop) makes the interpreter's allocators fail
every allocation after the first `start` ones, up to `stop` (0: all later
ones).  Two modes per fault point N:
- "from": every allocation from the N-th on fails;
- "single": only the N-th fails, the path goes on with working memory.
A path is driven for N = 0, 1, ... until, in "from" mode, it gives its normal
outcome: it then needed no more than N allocations.

The fault is armed from inside the path's own frame, after that frame's frame
object has been made.  The host (3.11) makes a caller's frame object when it
pops a frame that a traceback holds, and when that allocation fails it clears
the exception in flight (take_ownership in Python/frame.c), so that a call
ends in "NULL without an exception" or worse; with the frame object already
made, that allocation never happens.  So the code under the fault is the
path's one frame and what it calls: the module and the built-ins, plus the
few Python functions that the paths themselves hand to the module.

No collection starts while the fault is armed.  One started by an allocation
there runs the finalizers of earlier garbage under the fault: an earlier failed
import leaves its file open (its __exit__ had no memory to close it), and the
file's ResourceWarning runs warnings.py and linecache, where 3.11 can unwind to
the same handler for ever (see armed).  When that happens depends on how many
objects the interpreter made before, so on what it loaded at start-up.

Code under the fault avoids two host faults that pure Python shows, without
the module, under set_nomemory:
- it makes no function (def, lambda): when 3.13's MAKE_FUNCTION cannot make
  the function object, it releases the code object twice (a later call of the
  enclosing function reads freed memory);
- it builds no list with a comprehension: when the append's resize fails,
  3.14's debug build frees the new item inside the instruction and stops on
  its own assertion (_Py_Dealloc: "stackpointer != NULL"). It stores into a
  list made beforehand instead.
"""
import gc
import sys

import _testcapi

import call_cases as cases


class Fault:
    """The fault waiting to be armed by the path's frame: (start, stop) or None."""
    pending = None


def arm_pending(depth):
    """Arms the waiting fault, after making the frame object of sys._getframe(depth)."""
    pending = Fault.pending
    if pending is not None:
        Fault.pending = None
        sys._getframe(depth)
        _testcapi.set_nomemory(*pending)


class ArmingContext(cases.Context):
    """A Context whose first attribute read by a path arms the waiting fault."""

    def __getattribute__(self, name):
        arm_pending(2)
        return object.__getattribute__(self, name)


def armed(call, arg, start, stop):
    """call(arg) with the fault waiting for it.

    Unwinding to a handler pushes the handler's instruction index as an int;
    the host unwinds to the same handler for ever when that allocation fails.
    This function is short, so its indices stay below 256, whose ints are
    preallocated.
    """
    sys._getframe()
    collecting = gc.isenabled()
    gc.disable()
    Fault.pending = (start, stop)
    try:
        return call(arg)
    finally:
        Fault.pending = None
        _testcapi.remove_mem_hooks()
        if collecting:
            gc.enable()


def classify(got, expect):
    """What kind of outcome a faulted run gave; None when it is not allowed."""
    if got == expect:
        return "normal"
    if got[0] == "MemoryError":
        return "memory"
    if got[0] == "ArgumentError" and got[1].endswith(": MemoryError: "):
        # ctypes, converting the arguments of a native call, wraps the error.
        return "memory"
    if got[0] == "PicklingError" and got[1].endswith(": import of module 'tav.version' failed"):
        # pickle wraps the failure of its look-up of the function's module.
        return "memory"
    if got[0] == expect[0] != "ok" and got[1] == expect[1]:
        # The failure itself, without the entry that there was no memory for.
        return "entry lost"
    if got[0] == expect[0] != "ok" and got[1] == "":
        # The host's PyErr_Format raises the type without its message when the
        # message cannot be made.
        return "message lost"
    return None


def faulted_call(p, c, start, stop):
    """One run of path p with the fault armed around the call only."""
    if p.setup:
        p.setup(c)
    try:
        return ("ok", armed(p.call, c, start, stop))
    except BaseException as exc:
        return (type(exc).__name__, str(exc), cases.module_entries(exc))
    finally:
        if p.teardown:
            p.teardown(c)


LIMIT = 20000


def drive_path(p, c, record):
    """Every fault point of path p in both modes; returns the count of points.

    record(path name, mode, N, kind, outcome) is called for each faulted run,
    and with mode "after ..." when the path, run again without the fault, no
    longer gives its normal outcome.
    """
    n = 0
    while True:
        got = faulted_call(p, c, n, 0)
        kind = classify(got, p.expect)
        record(p.name, "from", n, kind, got)
        after = cases.drive(p, c)
        if after != p.expect:
            record(p.name, "after from", n, None, after)
        if kind == "normal" or n >= LIMIT:
            break
        n += 1
    for i in range(n):
        got = faulted_call(p, c, i, i + 1)
        record(p.name, "single", i, classify(got, p.expect), got)
        after = cases.drive(p, c)
        if after != p.expect:
            record(p.name, "after single", i, None, after)
    return n


def load(spec):
    """Creation and execution of tav.version for spec, as the import system does."""
    import _imp
    arm_pending(1)
    module = _imp.create_dynamic(spec)
    _imp.exec_dynamic(module)
    return module


def import_attempt(spec, start, stop):
    """One import of tav.version with the fault armed; (outcome, module or None)."""
    sys.modules.pop("tav.version", None)
    try:
        module = armed(load, spec, start, stop)
    except BaseException as exc:
        sys.modules.pop("tav.version", None)
        return (type(exc).__name__, str(exc), cases.module_entries(exc)), None
    return ("ok",), module



"""The child side of the refusal tests of tests/test_module_frame.py: the
routes by which an object built for another version than the running
interpreter's is refused, and what each shows of the importing thread
afterwards.  Each route is one function, run in a fresh interpreter
(scenario.run("refusal_cases.ROUTE"))."""
import ctypes
import os
import sys
import tempfile
import warnings

import subinterpreter_cases
from vocabulary import describe

# What the thread holds before the import and must still hold after it: the
# handled exception (sys.exc_info), the profile function, the thread's dict
# (where ctypes keeps errno).
ERRNO = 4242


def profiler(frame, event, arg):
    pass


def thread_facts():
    """What the importing thread shows: handled exception, profile function,
    errno, and whether raising and catching still works."""
    try:
        raise KeyError("after")
    except KeyError as exc:
        caught = describe(exc)["message"]
    return {"exc_info": repr(sys.exc_info()), "profile": sys.getprofile() is profiler,
            "errno": ctypes.get_errno(), "raised": caught}


def attempt_import():
    """The import with the warning recorded: [exception, [[category, message]]]."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import tav.version  # noqa: F401
            outcome = "imported"
        except BaseException as exc:
            outcome = describe(exc)
    return [outcome, [[w.category.__name__, str(w.message)] for w in caught]]


def with_thread_state(route):
    """Runs `route` with errno and a profile function set, then reports its
    result and the thread's facts."""
    ctypes.set_errno(ERRNO)
    sys.setprofile(profiler)
    try:
        result = route()
    finally:
        facts = thread_facts()
        sys.setprofile(None)
    return {"result": result, "thread": facts}


def plain():
    """One import, refused."""
    return with_thread_state(attempt_import)


def lazy_binding():
    """One import with the object's symbols bound at their first call: none
    that the running host lacks is called."""
    sys.setdlopenflags(os.RTLD_LAZY)
    return with_thread_state(attempt_import)


def subinterpreter():
    """The refused import, then one in a sub-interpreter sharing the GIL
    (refused as a second interpreter)."""
    import _testcapi
    out = os.path.join(tempfile.mkdtemp(), "sub.json")

    def route():
        first = attempt_import()
        return [first, subinterpreter_cases.run(_testcapi.run_in_subinterp, sys.path[0], out)]
    return with_thread_state(route)


def second_object_in_hook():
    """Two module objects; while the first executes, the warning hook
    executes the second (refused as a re-initialisation)."""
    import _imp
    import importlib.machinery
    import tav
    spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)
    first, second = _imp.create_dynamic(spec), _imp.create_dynamic(spec)
    seen = []

    def hook(message, category, filename, lineno, file=None, line=None):
        seen.append([category.__name__, str(message)])
        try:
            _imp.exec_dynamic(second)
            seen.append("executed")
        except BaseException as exc:
            seen.append(describe(exc))

    def route():
        with warnings.catch_warnings():
            warnings.simplefilter("always")
            warnings.showwarning = hook
            try:
                _imp.exec_dynamic(first)
                outcome = "executed"
            except BaseException as exc:
                outcome = describe(exc)
        return [outcome, seen]
    return with_thread_state(route)

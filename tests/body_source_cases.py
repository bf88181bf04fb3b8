"""The child-side half of tests/test_body_source.py.

One scenario per process (the module initialises once): it imports tav.version
and, beside it, tav_pure.version, the ten Python lines that the module
implements, under the same fault, and reports the line numbers that each
one's traceback entries and code object carry.  For the pure module those
are the host's own, so the two agree when the C++ carries the lines of the
body it was built from.
"""
import os
import sys
import traceback

from vocabulary import module_entries

PURE_NAME = "tav_pure.version"


def pure_lines(exc):
    """Lines of the traceback entries in the pure module's file, outermost first."""
    return [frame.lineno for frame in traceback.extract_tb(exc.__traceback__)
            if frame.filename.endswith(os.path.join("tav_pure", "version.py"))]


def reported(exc, pure):
    """The module's entries of exc as [label, line] lists, or the pure
    module's entry lines; None for no exception."""
    if exc is None:
        return None
    return pure_lines(exc) if pure else [list(entry) for entry in module_entries(exc)]


def import_failures():
    """The exception of importing tav.version, then tav_pure.version (or None)."""
    failures = []
    for name in ("tav.version", PURE_NAME):
        try:
            __import__(name)
        except Exception as exc:
            failures.append(exc)
        else:
            failures.append(None)
    return failures


def both_imports():
    """[module entries, pure entry lines] of the two imports' exceptions."""
    module, pure = import_failures()
    return [reported(module, False), reported(pure, True)]


def dirname_raising():
    """The imports while os.path.dirname raises: get_version_path's body fails
    (the entries are read once it is restored: reading source lines uses it)."""
    saved = os.path.dirname

    def dirname(path):
        raise OSError("dirname refused")

    os.path.dirname = dirname
    try:
        module, pure = import_failures()
    finally:
        os.path.dirname = saved
    return [reported(module, False), reported(pure, True)]


def distinct_lines(code):
    """The lines of the code's units, in order, each once."""
    out = []
    for _, _, line in code.co_lines():
        if line is not None and line not in out:
            out.append(line)
    return out


def code_and_calls():
    """Both imports succeed; then each get_version_path's first line and code
    lines, the entries of a call that does not bind, and of a failing body."""
    import tav.version as module
    pure = __import__(PURE_NAME, fromlist=["get_version_path"])
    out = {}
    for name, m in (("module", module), ("pure", pure)):
        code = m.get_version_path.__code__
        out[name] = {"first line": code.co_firstlineno, "lines": distinct_lines(code)}
    try:
        module.get_version_path()
    except TypeError as exc:
        out["module"]["binding"] = reported(exc, False)
    saved = os.path.dirname
    os.path.dirname = None  # calling it fails inside the body
    failures = {}
    try:
        for name, m in (("module", module), ("pure", pure)):
            try:
                m.get_version_path(m.__file__)
            except TypeError as exc:
                failures[name] = exc
    finally:
        os.path.dirname = saved
    for name, exc in failures.items():
        out[name]["body"] = reported(exc, name == "pure")
    return out


SCENARIOS = {
    "no version file": both_imports,
    "undecodable version file": both_imports,
    "dirname raises": dirname_raising,
    "code and calls": code_and_calls,
}


def run(name):
    sys.dont_write_bytecode = True
    return SCENARIOS[name]()

"""The child side of tests/test_tracebacks.py: what its scripts import
(`from traceback_cases import *`) to describe an exception's whole traceback,
every entry as [file, function, line] with the lines of the script's own
frames left out, and for each of the module's entries its code object and
frame, named in order of appearance so that the test can tell which are the
very same objects."""
import os
import sys
import types  # noqa: F401  (the scripts use it)

from vocabulary import AT_DEF, is_module_code, module_entries, pairs  # noqa: F401  (the scripts)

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

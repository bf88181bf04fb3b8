"""The child side of tests/test_version_file.py: what every case script
imports (`from version_file_cases import *`) before it imports the module.

The audit hook fires inside the host's open before the file is touched, so it
reaches the module while the body runs even when the import then fails (the
import system drops a failed module from sys.modules).

fake_import() replaces builtins.open for one import: the objects it hands out
record what the module does with them.  Opened is the context manager, Reader
what its __enter__ returns (f).
"""
import builtins
import gc
import hashlib
import os  # noqa: F401  (the case scripts use it)
import sys
import weakref

from vocabulary import describe, module_entries, traceback_entries

captured = {}
version_opens = []


def _audit(event, args):
    if event == "open" and isinstance(args[0], str) and args[0].endswith("_version.txt"):
        version_opens.append(args[0])
        captured.setdefault("module", sys.modules.get("tav.version"))


sys.addaudithook(_audit)


def attempt():
    """Imports the module: (module, None), or (abandoned module or None, exception)."""
    try:
        import tav.version as m
    except BaseException as exc:
        return captured.get("module"), exc
    return m, None


BOUND = ("version_file_path", "f", "__version__", "__test__")


def bound(m):
    d = vars(m) if m is not None else {}
    return [k for k in BOUND if k in d]


def text_view(v):
    """A str compared by length and digest, in full only when short."""
    if not isinstance(v, str):
        return {"type": type(v).__name__}
    return {"type": "str", "len": len(v),
            "sha": hashlib.sha256(v.encode("utf-8", "surrogatepass")).hexdigest(),
            "text": v if len(v) <= 200 else None}


class Boom(Exception):
    pass


class Outer(Exception):
    pass


calls = []
state = {}
watched = []


def watch(what, obj):
    """Remembers obj weakly, to tell afterwards whether it was freed."""
    try:
        watched.append((what, weakref.ref(obj)))
    except TypeError:
        pass


def raise_body(exc):
    state["body_ref"] = weakref.ref(exc)
    watch("body exception", exc)
    raise exc


class Reader:
    def __init__(self, line="fake 1.0\n", fail=False):
        watch("reader", self)
        # An instance attribute: readline is found by plain attribute access.
        def readline(*args, **kwargs):
            calls.append(["readline", len(args), sorted(kwargs)])
            if fail:
                raise_body(Boom("readline failed"))
            return line
        self.readline = readline


def exit_record(args, kwargs):
    rec = {"n": len(args), "kwargs": sorted(kwargs)}
    if len(args) == 3 and args[1] is not None:
        t, e, tb = args
        info = sys.exc_info()
        body = state.get("body_ref", lambda: None)()
        rec.update(
            exc_type=t.__name__ if isinstance(t, type) else repr(t),
            type_is_exc_type=t is type(e),
            exc_is_body=e is body,
            tb_is_exc_tb=tb is e.__traceback__,
            tb_module_entries=module_entries(tb),
            tb_first_entry=traceback_entries(tb)[0],
            handled_is_exc=info[1] is e,
            handled_tb_is_tb=info[2] is tb)
    else:
        rec.update(all_none=[a is None for a in args],
                   handled_is_outer=sys.exc_info()[1] is state.get("outer"))
    return rec


def traceback_elsewhere():
    """The traceback of an exception raised and caught here."""
    try:
        raise KeyError("elsewhere")
    except KeyError as exc:
        return exc.__traceback__


class Opened:
    exit_result = None
    exit_raises = None
    # None, or what __exit__ makes the exception's __traceback__ on the
    # exception path (a function that gives it).
    exit_sets_traceback = None

    def __init__(self, reader):
        self.reader = reader

    def __enter__(self, *args, **kwargs):
        calls.append(["enter", len(args), sorted(kwargs)])
        return self.reader

    def __exit__(self, *args, **kwargs):
        calls.append(["exit", len(args), sorted(kwargs)])
        state["exit"] = exit_record(args, kwargs)
        if self.exit_sets_traceback is not None and len(args) == 3 and args[1] is not None:
            state["exit_tb"] = args[2]
            args[1].__traceback__ = self.exit_sets_traceback()
        if self.exit_raises is not None:
            raise self.exit_raises
        return self.exit_result


class Result:
    """An __exit__ result that records its truth test."""
    def __init__(self, value):
        self.value = value
        watch("exit result", self)
    def __bool__(self):
        calls.append(["bool"])
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


def fake_import(make):
    """Imports inside an except block, with builtins.open replaced by a
    recorder that returns make(*args); leaves the module (or the abandoned
    one) and the exception in state, for finish()."""
    real_open = builtins.open
    def fake_open(*args, **kwargs):
        calls.append(["open", list(args), sorted(kwargs)])
        captured.setdefault("module", sys.modules.get("tav.version"))
        obj = make(*args)
        watch("opened", obj)
        return obj
    builtins.open = fake_open
    try:
        try:
            raise Outer("outer")
        except Outer as outer:
            # The handled exception saved around the body must be given back, not kept.
            watch("outer exception", outer)
            state["outer"] = outer
            state["m"], state["exc"] = attempt()
            state["outer_after"] = sys.exc_info()[1] is outer
    finally:
        builtins.open = real_open


def finish(extra=lambda m, exc: {}):
    """The common report plus extra(module, exception); then drops every reference the
    script took and says whether the opened object and the body's exception
    were freed."""
    m, exc = state.pop("m"), state.pop("exc")
    out = {"exc": describe(exc) if exc is not None else None,
           "bound": bound(m), "calls": calls, "exit": state.get("exit"),
           "outer_after": state.get("outer_after")}
    d = vars(m) if m is not None else {}
    out["version"] = text_view(d["__version__"]) if "__version__" in d else None
    out["f_is_reader"] = isinstance(d.get("f"), Reader)
    out["exc_is_body"] = exc is not None and exc is state.get("body_ref", lambda: None)()
    if exc is not None and exc.__context__ is not None:
        ctx = exc.__context__
        out["context"] = {"is_body": ctx is state.get("body_ref", lambda: None)(),
                          "type": type(ctx).__name__,
                          "entries": module_entries(ctx)}
        del ctx
    out.update(extra(m, exc))
    # f and __version__ are all that should keep anything alive.
    try:
        watch("__version__", d["__version__"])
    except (KeyError, TypeError):
        pass
    d.pop("f", None)
    d.pop("__version__", None)
    del exc, d
    state.pop("outer", None)
    gc.collect()
    out["leaked"] = [what for what, ref in watched if ref() is not None]
    return out

"""The child side of tests/test_version_file.py: its scenarios (at the end)
and what they use.  The module sets its audit hook when it is imported, before
a scenario imports tav.version.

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
import os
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
    scenario took and says whether the opened object and the body's exception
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
        out["context"] = dict(describe(ctx), is_body=ctx is state.get("body_ref", lambda: None)())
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


# ---------------------------------------------------------------------------
# The scenarios, each one import in its own interpreter
# (scenario.run("version_file_cases.NAME", ...)).  An argument named result
# or traceback is a one-line expression of this module's names (the case
# table's entry), evaluated here.

def read():
    m, exc = attempt()
    return {"exc": describe(exc) if exc else None,
            "version": text_view(getattr(m, "__version__", None))}


def after_import():
    import io
    root = sys.path[0]
    # A package directory reached through "tav/..", so that __file__ is not
    # normalised and the path has to be.
    sys.path.insert(0, os.path.join(root, "tav", ".."))
    m, exc = attempt()
    f = getattr(m, "f", None)
    vfp = getattr(m, "version_file_path", None)
    return {"exc": describe(exc) if exc else None,
            "file_has_dotdot": ".." in m.__file__.split(os.sep),
            "vfp": vfp,
            "expected_vfp": os.path.normpath(os.path.join(root, "tav", "_version.txt")),
            "vfp_is_str": type(vfp) is str,
            "same_dir_as_module": os.path.samefile(os.path.dirname(vfp),
                                                   os.path.dirname(m.__file__)),
            "f_type": type(f).__name__,
            "f_is_textio": type(f) is io.TextIOWrapper,
            "f_closed": getattr(f, "closed", None),
            "f_name": getattr(f, "name", None),
            "f_mode": getattr(f, "mode", None),
            "opens": version_opens,
            "version": m.__version__}


def open_fails():
    m, exc = attempt()
    return {"exc": describe(exc), "bound": bound(m),
            "vfp": getattr(m, "version_file_path", None),
            "exc_filename": getattr(exc, "filename", None)}


def path_none():
    """The normaliser gives None for the version file's path."""
    import posixpath
    real_normpath = posixpath.normpath

    def normpath(p):
        if isinstance(p, str) and p.endswith("_version.txt"):
            captured["module"] = sys.modules.get("tav.version")
            return None
        return real_normpath(p)

    posixpath.normpath = normpath
    m, exc = attempt()
    posixpath.normpath = real_normpath
    return {"exc": describe(exc), "bound": bound(m),
            "vfp_is_none": m is not None and m.__dict__.get("version_file_path", 0) is None}


def by_hand(with_origin):
    """Creation and execution from the module definition, with a spec whose origin
    is None (with_origin) or absent, and an open that refuses every file."""
    import importlib.util
    import types
    import capi
    real = importlib.util.find_spec("tav.version")
    opened = []

    def recorder(*args, **kwargs):
        opened.append(list(map(str, args)))
        raise AssertionError("no file may be opened")

    builtins.open = recorder
    where = types.SimpleNamespace(name="tav.version", loader=real.loader, parent="tav",
                                  submodule_search_locations=None)
    if with_origin:
        where.origin = None
    definition = capi.definition(real.origin)
    m = capi.create(definition, where)
    exc = None
    try:
        capi.execute(m, definition)
    except BaseException as e:
        exc = e
    return {"exc": describe(exc) if exc else None, "bound": bound(m),
            "file": repr(m.__dict__.get("__file__", "<absent>")),
            "opened": opened, "version_opens": version_opens,
            "still_registered": sys.modules.get("tav.version") is m}


def undecodable():
    m, exc = attempt()
    f = m.__dict__.get("f")
    return {"exc": describe(exc), "bound": bound(m),
            "f_type": type(f).__name__, "f_closed": getattr(f, "closed", None),
            "f_encoding": getattr(f, "encoding", None)}


def real_file():
    """The real open, recorded."""
    real_open = builtins.open
    files = []

    def make(*args):
        fobj = real_open(*args)
        files.append(fobj)
        return fobj

    fake_import(make)

    def extra(m, exc):
        out = {"f_is_opened": m.__dict__.get("f") is files[0],
               "closed": [fobj.closed for fobj in files],
               "vfp": m.__dict__.get("version_file_path")}
        files.clear()
        return out
    return finish(extra)


def captured_open():
    """A module global named open and a new builtins.open, put there while
    the path is normalised."""
    import posixpath
    real_open = builtins.open
    late = []

    def shadow(*args, **kwargs):
        late.append("module global")
        return real_open(*args, **kwargs)

    def replacement(*args, **kwargs):
        late.append("builtins")
        return real_open(*args, **kwargs)

    real_normpath = posixpath.normpath

    def normpath(p):
        if isinstance(p, str) and p.endswith("_version.txt"):
            sys.modules["tav.version"].__dict__["open"] = shadow
            builtins.open = replacement
        return real_normpath(p)

    posixpath.normpath = normpath
    fake_import(lambda *args: real_open(*args))
    posixpath.normpath = real_normpath
    return finish(lambda m, exc: {"late": late})


def record(name):
    def method(*args):
        calls.append([name])
    return method


def no_methods(kind):
    """open gives an instance of `kind`, a class that lacks a context method."""
    class Plain:
        pass

    class InstanceOnly:
        def __init__(self):
            self.__enter__ = record("enter")
            self.__exit__ = record("exit")

    class ExitOnly:
        __exit__ = record("exit")

    class EnterOnly:
        __enter__ = record("enter")

    made = {"Plain": Plain, "InstanceOnly": InstanceOnly, "ExitOnly": ExitOnly,
            "EnterOnly": EnterOnly}[kind]
    fake_import(lambda *args: made())
    return finish(lambda m, exc: {"exc_exact": type(exc) is AttributeError})


def enter_raises():
    class Refusing(Opened):
        def __enter__(self):
            calls.append(["enter"])
            raise_body(Boom("enter refused"))

    fake_import(lambda *args: Refusing(Reader()))
    return finish()


def unbound_methods():
    """A staticmethod __enter__ and a callable __exit__ without __get__."""
    # Only __enter__ hands the reader out: the module keeps it as f.
    held = [Reader("plain\n")]

    class Exiter:
        def __call__(self, *args, **kwargs):
            calls.append(["exit", len(args), sorted(kwargs)])
            state["exit"] = exit_record(args, kwargs)

    def enter(*args):
        calls.append(["enter", len(args), []])
        return held[0]

    class Bare:
        __enter__ = staticmethod(enter)
        __exit__ = Exiter()

    fake_import(lambda *args: Bare())
    held.clear()
    return finish()


def version_object():
    class Token:
        pass

    fake_import(lambda *args: Opened(Reader(Token())))
    return finish(lambda m, exc: {"token": type(m.__dict__.get("__version__")).__name__})


def normal_exit(result):
    """A normal exit whose __exit__ gives `result`."""
    Opened.exit_result = eval(result)
    fake_import(lambda *args: Opened(Reader("normal 2.0\n")))
    Opened.exit_result = None
    return finish()


def readline_fails(result):
    """readline raises; __exit__ gives `result`."""
    Opened.exit_result = eval(result)
    fake_import(lambda *args: Opened(Reader(fail=True)))
    Opened.exit_result = None
    return finish()


def exit_sets_traceback(traceback):
    """readline raises; __exit__ sets the exception's __traceback__ to
    (traceback)() and lets it through."""
    Opened.exit_sets_traceback = staticmethod(eval(traceback))
    fake_import(lambda *args: Opened(Reader(fail=True)))
    Opened.exit_sets_traceback = None

    def extra(m, exc):
        caught, tb, kept = state.pop("exit_tb"), exc.__traceback__, False
        while tb is not None:
            kept = kept or tb is caught
            tb = tb.tb_next
        del caught
        return {"caught_traceback_kept": kept,
                "functions": [e[1] for e in traceback_entries(exc)]}
    return finish(extra)


class Replaced(Exception):
    pass


def exit_path_raises(how):
    """readline raises; then __exit__ (how "exit") or the truth test of its
    result (how "bool") raises."""
    if how == "exit":
        Opened.exit_raises = Replaced("from __exit__")
    else:
        Opened.exit_result = Result(Replaced("from the truth test"))
    fake_import(lambda *args: Opened(Reader(fail=True)))
    Opened.exit_raises = Opened.exit_result = None
    return finish()


def normal_exit_raises():
    Opened.exit_raises = Replaced("from __exit__")
    fake_import(lambda *args: Opened(Reader("bound 3.0\n")))
    Opened.exit_raises = None
    return finish()


class Trap:
    """A key that hashes like "f" and refuses its first comparison."""
    armed = True

    def __hash__(self):
        return hash("f")

    def __eq__(self, other):
        if Trap.armed:
            Trap.armed = False
            raise_body(Boom("binding f refused"))
        return self is other


def trap(real):
    """The replaced open plants a Trap in the importing module's dict, then
    opens the real file (real) or gives an Opened whose __exit__ swallows."""
    key = Trap()
    real_open = builtins.open
    files = []

    def make(*args):
        sys.modules["tav.version"].__dict__[key] = None
        if real:
            fobj = real_open(*args)
            files.append(fobj)
            return fobj
        return Opened(Reader())

    Opened.exit_result = True
    fake_import(make)
    Trap.armed = False
    del state["m"].__dict__[key]

    def extra(m, exc):
        out = {"closed": [fobj.closed for fobj in files]}
        files.clear()
        return out
    return finish(extra)

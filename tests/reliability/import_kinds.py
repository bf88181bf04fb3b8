"""Ways for the import of tav.version to end, as a table for repeated attempts.

Runs inside a scenario child whose package directory holds the module and a
good _version.txt.  A failed import can be retried in the same process, so
each failing kind is attempted over and over: setup breaks something (the
version file, builtins.open, os, the import spec), attempt() imports and returns the
outcome, teardown repairs.  An outcome is ("ok",) or (exception type name,
message, module traceback entries as vocabulary.module_entries gives them, type name
of the exception's __context__ or None).
"""
import builtins
import importlib
import os
import posixpath
import shutil
import sys
import types

import capi
import vocabulary as V
from entry_frame_cases import CollidingKey, plant
from vocabulary import module_entries


def describe(exc):
    context = exc.__context__
    return (type(exc).__name__, str(exc), module_entries(exc),
            None if context is None else type(context).__name__)


class Context:
    """The package directory, the module file and the native loading entry points."""

    def __init__(self):
        import tav
        self.pkg = tav.__path__[0]
        self.version_file = os.path.join(self.pkg, "_version.txt")
        # What the repaired file holds: the one the scenario laid out, if any.
        self.version_bytes = b"1.0\n"
        if os.path.isfile(self.version_file):
            with open(self.version_file, "rb") as fh:
                self.version_bytes = fh.read()
        self.so = [os.path.join(self.pkg, n) for n in os.listdir(self.pkg)
                   if n.startswith("version.") and n.endswith(".so")][0]
        self.os = os
        self.open = builtins.open
        self.lib = capi.load(self.so)
        self.exec_def = capi.execute

    def import_module(self):
        """import tav.version through the import system; the outcome."""
        try:
            importlib.import_module("tav.version")
        except Exception as exc:
            return describe(exc)
        finally:
            sys.modules.pop("tav.version", None)
        return ("ok",)

    def create(self, spec):
        """A module object from the module definition for spec, not executed."""
        return capi.create(self.lib.PyInit_version(), spec)

    def import_spec(self, spec):
        """Creation and execution for a hand-made spec; the outcome."""
        try:
            module = self.create(spec)
            self.exec_def(module, self.lib.PyInit_version())
        except Exception as exc:
            return describe(exc)
        finally:
            # The module enters itself in sys.modules before its body runs.
            sys.modules.pop("tav.version", None)
        return ("ok",)

    def spec(self, **attrs):
        fields = dict(name="tav.version", loader=None, origin=self.so, parent="tav",
                      submodule_search_locations=None)
        fields.update(attrs)
        return types.SimpleNamespace(**fields)

    def write(self, data):
        self.remove()
        with open(self.version_file, "wb") as fh:
            fh.write(data)

    def remove(self):
        if os.path.islink(self.version_file) or os.path.isfile(self.version_file):
            os.unlink(self.version_file)
        elif os.path.isdir(self.version_file):
            shutil.rmtree(self.version_file)

    def restore(self):
        builtins.open = self.open
        sys.modules["os"] = self.os
        self.write(self.version_bytes)


KINDS = []


def kind(name, expect, setup=None, attempt=None, scale=1.0):
    KINDS.append(types.SimpleNamespace(
        name=name, expect=expect, setup=setup or (lambda c: None),
        attempt=attempt or (lambda c: c.import_module()), scale=scale))


def no_file_message(c):
    return "[Errno 2] No such file or directory: %r" % c.version_file


kind("missing version file", lambda c: ("FileNotFoundError", no_file_message(c), V.AT_WITH, None),
     setup=lambda c: c.remove())
kind("directory in place of the version file",
     lambda c: ("IsADirectoryError", "[Errno 21] Is a directory: %r" % c.version_file,
                V.AT_WITH, None),
     setup=lambda c: (c.remove(), os.mkdir(c.version_file)))
kind("dangling symlink", lambda c: ("FileNotFoundError", no_file_message(c), V.AT_WITH, None),
     setup=lambda c: (c.remove(), os.symlink(c.version_file + ".gone", c.version_file)))
kind("undecodable version file",
     lambda c: ("UnicodeDecodeError", "'utf-8' codec can't decode byte 0xff in position 3:"
                " invalid start byte", V.IN_READLINE, None),
     setup=lambda c: c.write(b"1.0\xff\n"))
HUGE = 32 * 1024 * 1024


def attempt_huge(c):
    """The decoder reports the position within the chunk it decodes: left out."""
    out = c.import_module()
    return (out[0], out[1].split(" in position ")[0]) + out[2:]


kind("huge first line, undecodable at its end",
     lambda c: ("UnicodeDecodeError", "'utf-8' codec can't decode byte 0xff",
                V.IN_READLINE, None),
     setup=lambda c: c.write(b"7" * HUGE + b"\xff\n"), attempt=attempt_huge, scale=0.04)


def delete_open(c):
    del builtins.open


kind("open missing from builtins",
     lambda c: ("NameError", V.NO_OPEN, V.AT_IMPORT_OS, None), setup=delete_open)


class Plain:
    """An opened object with neither context method."""


class InstanceOnly:
    def __init__(self):
        self.__enter__ = lambda: self
        self.__exit__ = lambda *a: False


class ExitOnly:
    def __exit__(self, *a):
        return False


class ReadlineFailed(Exception):
    """A class of the test's own: from 3.12 the built-in exception types are
    immortal, so only such a class shows the references taken of an
    exception's type."""


class File:
    """A context manager whose steps can be told to fail."""
    fail_enter = fail_readline = fail_exit = fail_normal_exit = False
    readline_error = ValueError
    exit_result = False
    clears_traceback = False  # __exit__ sets the exception's __traceback__ to None

    def __enter__(self):
        if self.fail_enter:
            raise ValueError("enter")
        return self

    def readline(self):
        if self.fail_readline:
            raise self.readline_error("readline")
        return "9.9\n"

    def __exit__(self, kind, value, tb):
        if kind is None and self.fail_normal_exit:
            raise OSError("normal exit")
        if kind is not None and self.fail_exit:
            raise OSError("exit")
        if kind is not None and self.clears_traceback:
            value.__traceback__ = None
        return self.exit_result


class NoReadline(File):
    def __enter__(self):
        return object()


class BadTruth:
    def __bool__(self):
        raise ArithmeticError("truth")


def file_kind(**attrs):
    cls = type("Opened", (File,), attrs)
    return lambda *a: cls()


def replace_open(opener):
    def setup(c):
        builtins.open = opener
    return setup


def raise_permission(*a):
    raise PermissionError(13, "Permission denied")


kind("open raises", lambda c: ("PermissionError", "[Errno 13] Permission denied", V.AT_WITH, None),
     setup=replace_open(raise_permission))
kind("opened object without context methods",
     lambda c: ("AttributeError", "__exit__", V.AT_WITH, None),
     setup=replace_open(lambda *a: Plain()))
kind("context methods on the instance only",
     lambda c: ("AttributeError", "__exit__", V.AT_WITH, None),
     setup=replace_open(lambda *a: InstanceOnly()))
kind("no __enter__", lambda c: ("AttributeError", "__enter__", V.AT_WITH, None),
     setup=replace_open(lambda *a: ExitOnly()))
kind("__enter__ raises", lambda c: ("ValueError", "enter", V.AT_WITH, None),
     setup=replace_open(file_kind(fail_enter=True)))
kind("readline raises", lambda c: ("ValueError", "readline", V.IN_READLINE, None),
     setup=replace_open(file_kind(fail_readline=True)))
kind("readline raises an exception of a class of its own",
     lambda c: ("ReadlineFailed", "readline", V.IN_READLINE, None),
     setup=replace_open(file_kind(fail_readline=True, readline_error=ReadlineFailed)))
kind("no readline",
     lambda c: ("AttributeError", "'object' object has no attribute 'readline'",
                V.IN_READLINE, None),
     setup=replace_open(lambda *a: NoReadline()))
kind("__exit__ raises on the exception path",
     lambda c: ("OSError", "exit", V.AT_WITH, "ValueError"),
     setup=replace_open(file_kind(fail_readline=True, fail_exit=True)))
kind("truth of __exit__'s result raises",
     lambda c: ("ArithmeticError", "truth", V.AT_WITH, "ValueError"),
     setup=replace_open(file_kind(fail_readline=True, exit_result=BadTruth())))
kind("__exit__ raises on the normal exit",
     lambda c: ("OSError", "normal exit", V.AT_WITH, None),
     setup=replace_open(file_kind(fail_normal_exit=True)))
kind("__exit__ clears the traceback of the exception it lets through",
     lambda c: ("ValueError", "readline", V.IN_READLINE, None),
     setup=replace_open(file_kind(fail_readline=True, clears_traceback=True)))


def open_planting_keys(raises):
    """An open that puts keys colliding with the names the host's frame
    creation reads into the importing module's globals, then fails: the
    entry's frame is made from those globals."""
    def planting_open(*a):
        namespace = sys.modules["tav.version"].__dict__
        for name in V.frame_globals_read((3, 12)):
            key = CollidingKey(name)
            plant(namespace, key)
            key.raises = raises
        raise PermissionError(13, "Permission denied")
    return planting_open


kind("keys colliding with the names that the entry's frame reads",
     lambda c: ("PermissionError", "[Errno 13] Permission denied", V.AT_WITH, None),
     setup=replace_open(open_planting_keys(False)))
kind("keys colliding with the names that the entry's frame reads, raising",
     lambda c: ("LookupError", "compared with '__builtins__'", [], "PermissionError"),
     setup=replace_open(open_planting_keys(True)))


class RefuseOs:
    """A meta-path finder that makes importing os fail."""

    def find_spec(self, name, path=None, target=None):
        if name == "os":
            raise ImportError("no os here")
        return None


def attempt_without_os(c):
    del sys.modules["os"]
    sys.meta_path.insert(0, RefuseOs())
    try:
        return c.import_module()
    finally:
        del sys.meta_path[0]
        sys.modules["os"] = c.os


kind("import of os fails", lambda c: ("ImportError", "no os here", V.AT_IMPORT_OS, None),
     attempt=attempt_without_os)


def replace_os(obj):
    def setup(c):
        sys.modules["os"] = obj
    return setup


kind("path function fails at import",
     lambda c: ("TypeError", V.result_message("int"), V.AT_VERSION_PATH + V.IN_BODY, None),
     setup=replace_os(types.SimpleNamespace(path=types.SimpleNamespace(
         dirname=posixpath.dirname, join=posixpath.join, normpath=lambda p: 42))))
kind("os without path at import",
     lambda c: ("AttributeError", "'types.SimpleNamespace' object has no attribute 'path'",
                V.AT_VERSION_PATH + V.IN_BODY, None),
     setup=replace_os(types.SimpleNamespace()))
for origin, got in [(None, "NoneType"), (42, "int"), (b"x", "bytes")]:
    kind("__file__ %r" % (origin,), lambda c, got=got: ("TypeError", V.type_message(got),
                                                       V.AT_VERSION_PATH, None),
         attempt=lambda c, origin=origin: c.import_spec(c.spec(origin=origin)))
kind("spec without origin", lambda c: ("NameError", V.NO_FILE,
                                       V.AT_VERSION_PATH, None),
     attempt=lambda c: c.import_spec(types.SimpleNamespace(
         name="tav.version", loader=None, parent="tav", submodule_search_locations=None)))
kind("spec named otherwise", lambda c: ("TypeError", V.type_message("NoneType"), V.AT_VERSION_PATH, None),
     attempt=lambda c: c.import_spec(c.spec(name="elsewhere", origin=None)))


class LoaderRaises:
    """A spec whose loader attribute fails with the given exception."""

    def __init__(self, exc, origin):
        self.name, self.origin, self.parent = "tav.version", origin, "tav"
        self.submodule_search_locations = None
        self.exc = exc

    @property
    def loader(self):
        raise self.exc("loader")


kind("spec attribute raises", lambda c: ("LookupError", "loader", [], None),
     attempt=lambda c: c.import_spec(LoaderRaises(LookupError, c.so)))
kind("spec attribute raises AttributeError",
     lambda c: ("TypeError", V.type_message("NoneType"), V.AT_VERSION_PATH, None),
     attempt=lambda c: c.import_spec(LoaderRaises(AttributeError, None)))


def again(c):
    """Import once more after success: the same module object, nothing re-read."""
    module = sys.modules.pop("tav.version")
    try:
        got = importlib.import_module("tav.version")
        rc = c.exec_def(got, c.lib.PyInit_version())
        return ("ok", got is module, got.__version__, rc)
    finally:
        sys.modules["tav.version"] = module


def execute_spare(c):
    """Executing a second module object after success is refused."""
    try:
        c.exec_def(c.spare, c.lib.PyInit_version())
    except Exception as exc:
        return describe(exc)
    return ("ok",)


# After every failing kind has run: the kinds that need the module initialised.
AFTER_SUCCESS = [
    types.SimpleNamespace(name="import again after success", attempt=again,
                          expect=lambda c: ("ok", True, c.version_bytes.decode(), 0),
                          setup=lambda c: None, scale=1.0),
    types.SimpleNamespace(
        name="execute a second module object",
        attempt=execute_spare, setup=lambda c: None, scale=1.0,
        expect=lambda c: ("RuntimeError", V.REINIT, [], None)),
]

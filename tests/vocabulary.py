"""What the module says and where it says it, as the tests expect it: the
messages, the labels and line numbers of its traceback entries, and the
attributes of its function type.

A binding message or a stored attribute of the function type changes here and
in the C++, nowhere else.  The line numbers are read from src/module/body.py,
the Python body that the module mirrors, by the same code the build reads them
with (src/module/body_lines.py).  The tests import this module, and so do the
scenarios that they run in child interpreters (the tests/*_cases.py modules;
scenario.py puts this folder on their path), a sub-interpreter's too: it needs
only the standard library.  describe() is the one report of an exception that
the scenarios give, raised() the expected one.
"""
import collections
import os
import re
import sys
import traceback
import types

HERE = os.path.dirname(os.path.abspath(__file__))
MODULE_SOURCE = os.path.join(os.path.dirname(HERE), "src", "module")
BODY_SOURCE = os.path.join(MODULE_SOURCE, "body.py")


def _body_lines_module():
    """src/module/body_lines.py, which the build runs to write the line numbers."""
    import importlib.util
    spec = importlib.util.spec_from_file_location(
        "body_lines", os.path.join(MODULE_SOURCE, "body_lines.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


body_lines_module = _body_lines_module()


def body_lines(path=BODY_SOURCE):
    """{NAME: N}: the line of each statement the module's entries name."""
    return body_lines_module.read_body_lines(path)


_LINES = body_lines()
LINE_IMPORT_OS = _LINES["import_os"]          # import os; also the module's own set-up
LINE_DEF = _LINES["def"]                      # the def statement; binding failures of calls
LINE_RETURN = _LINES["return"]                # get_version_path's body
LINE_VERSION_PATH = _LINES["version_path"]    # version_file_path = get_version_path(__file__)
LINE_WITH = _LINES["with"]                    # the with statement, and binding f
LINE_READLINE = _LINES["readline"]            # __version__ = f.readline()

# ---------------------------------------------------------------------------
# Traceback entries.  An entry that the module adds has this file name and one
# of three labels.  module_entries gives them as (label, line) pairs, which
# come back through JSON as [label, line] lists: the form the constants below
# are written in, and that pairs() turns back for comparisons in a child.

MODULE_FILE = "tav/version"
FUNCTION_LABEL = "tav.version.get_version_path"   # a call of get_version_path
INIT_LABEL = "init tav.version"                   # the initialisation, line by line
WITH_LABEL = "tav.version"                        # the inside of the with statement


def is_module_code(code):
    """True for the code object of an entry that the module added."""
    return code.co_filename == MODULE_FILE


def module_entries(exc_or_tb):
    """(label, line) of each traceback entry that the module added, outermost first.

    Tuples, not lists: the reliability legs call this in loops that count the
    interpreter's allocated blocks, and the lists' extra allocations make
    those counts of the import's attempts drift.
    """
    out = []
    tb = getattr(exc_or_tb, "__traceback__", exc_or_tb)
    while tb is not None:
        code = tb.tb_frame.f_code
        if is_module_code(code):
            out.append((code.co_name, tb.tb_lineno))
        tb = tb.tb_next
    return tuple(out)


def pairs(entries):
    """Entries written as lists (the constants below), as module_entries gives them."""
    return tuple(tuple(e) for e in entries)


def module_frame(exc):
    """The frame of the module's first traceback entry of exc, or None.  Its
    globals are the dict of the module whose code failed."""
    tb = exc.__traceback__
    while tb is not None:
        if is_module_code(tb.tb_frame.f_code):
            return tb.tb_frame
        tb = tb.tb_next
    return None


def traceback_entries(exc_or_tb):
    """[file, function, line] of every entry of a traceback, outermost first."""
    tb = getattr(exc_or_tb, "__traceback__", exc_or_tb)
    # Not traceback.extract_tb: from 3.13 it reads the source lines, which
    # imports tokenize, which takes whatever builtins.open a scenario put there.
    return [[frame.f_code.co_filename, frame.f_code.co_name, line]
            for frame, line in traceback.walk_tb(tb)]


def entry(label, line):
    """One of the module's entries as the constants below write it: [label, line]."""
    return [label, line]


def traceback_entry(label, line):
    """One of the module's entries among all of a traceback's, as
    traceback_entries gives them: [file, label, line]."""
    return [MODULE_FILE, label, line]


def describe(exc, context=False):
    """An exception as every scenario reports it: its type name, message and
    the module's traceback entries; with context, its __context__ described
    so too (or None) under "context"."""
    out = {"type": type(exc).__name__, "message": str(exc), "entries": module_entries(exc)}
    if context:
        out["context"] = None if exc.__context__ is None else describe(exc.__context__)
    return out


def raised(type_name, message, entries=(), **context):
    """What describe gives for an exception of that type, message and entries
    (a context=... argument: what it gives with context), after JSON."""
    return dict({"type": type_name, "message": message, "entries": list(entries)}, **context)


BINDING = [entry(FUNCTION_LABEL, LINE_DEF)]            # a call whose arguments do not bind
IN_BODY = [entry(FUNCTION_LABEL, LINE_RETURN)]         # a call whose body fails
AT_IMPORT_OS = [entry(INIT_LABEL, LINE_IMPORT_OS)]     # import os, or the set-up before it
AT_DEF = [entry(INIT_LABEL, LINE_DEF)]                 # making get_version_path
AT_VERSION_PATH = [entry(INIT_LABEL, LINE_VERSION_PATH)]
AT_WITH = [entry(INIT_LABEL, LINE_WITH)]               # open, the context methods, __exit__
IN_READLINE = AT_WITH + [entry(WITH_LABEL, LINE_READLINE)]
IN_BINDING_F = AT_WITH + [entry(WITH_LABEL, LINE_WITH)]

# ---------------------------------------------------------------------------
# The import.

REINIT = "Module 'version' has already been imported. Re-initialisation is not supported."
INTERPRETER_CHANGE = ("Interpreter change detected - this module can only be loaded into "
                      "one interpreter per process.")
# From 3.12 the host's own refusal of an interpreter with a GIL of its own.
OWN_GIL_REFUSED = "module tav.version does not support loading in subinterpreters"
# Under an interpreter of another version than the one it was built for
# ("3.11", "3.12", ...): the warning, then the refusal.
def version_warning(built, running):
    return ("compile time Python version %s of module 'tav.version' does not match runtime "
            "version %s" % (built, running))


def version_refused(built, running):
    return ("module 'tav.version' is built for Python %s and cannot be loaded into Python %s"
            % (built, running))


def gil_build_refused(built):
    """A free-threaded object under a build of its own version with the GIL."""
    return ("module 'tav.version' is built for free-threaded Python %s and cannot be loaded "
            "into a build of it with the GIL" % built)


def free_threaded_refused(built, running):
    """An object with the GIL under a free-threaded interpreter, of any version."""
    return ("module 'tav.version' is built for Python %s with the GIL and cannot be loaded "
            "into free-threaded Python %s" % (built, running))

# ---------------------------------------------------------------------------
# The function and its calls.

MODULE_NAME = "tav.version"
FUNCTION_NAME = "get_version_path"
PARAMETER = "py_file_path"
VERSION_FILE = "_version.txt"   # the name that get_version_path joins
DOC = "get_version_path(str py_file_path: str) -> str"
SIGNATURE = "(py_file_path: 'str') -> 'str'"


# What pydoc calls the function and how it shows its signature: the host's own
# wording, which 3.14 changed (VERSION a (major, minor) tuple).
def pydoc_function_kind(version):
    return "method descriptor " + FUNCTION_NAME if version >= (3, 14) else TYPE_NAME


def pydoc_signature(version):
    return "(py_file_path: str) -> str" if version >= (3, 14) else SIGNATURE
ANNOTATIONS = {"py_file_path": "str", "return": "str"}


def count_message(given):
    return "get_version_path() takes exactly 1 positional argument (%d given)" % given


def unexpected_message(name):
    return "get_version_path() got an unexpected keyword argument '%s'" % name


def multiple_message(name=PARAMETER):
    return "get_version_path() got multiple values for keyword argument '%s'" % name


# Keyword names that a native caller passes; keys of the generic call slot's dict.
NAMES_NOT_STRINGS = "get_version_path() keywords must be strings"
KEYS_NOT_STRINGS = "keywords must be strings"

SUBCLASS_NOTE = ("The argument check is stricter than PEP 484 asks: instances of subclasses"
                 " of built-in types are refused. Passing such instances needs a build with"
                 " argument typing from annotations switched off.")


def type_message(got, subclass=False):
    """The type test's message for an argument of type `got` (a str subclass: with the note)."""
    return ("Argument 'py_file_path' has incorrect type (expected str, got %s)%s"
            % (got, ". " + SUBCLASS_NOTE if subclass else ""))


# A Python function built from the function's code object: its placeholder
# bytecode raises this.
UNBOUND_PARAMETER = ("cannot access local variable 'py_file_path' where it is not associated "
                     "with a value")


def leg_version():
    """(major, minor) of the interpreter under test: the leg's (TAV_LEG, which
    tests/conftest.py sets from --leg for the suite and its children), else the
    running one's."""
    leg = os.environ.get("TAV_LEG")
    if leg:
        # ("3.13" of "3.13-sid", and of the free-threaded "3.13t")
        return tuple(int(part) for part in leg.split()[0].split("-")[0].rstrip("t").split("."))
    return tuple(sys.version_info[:2])


def placeholder_raise_line(version):
    """The line that the placeholder bytecode's UnboundLocalError is reported on
    under host VERSION ((major, minor)): the def line, where its raising unit
    is, until 3.15's RESUME took one more unit and moved it to the return line."""
    return LINE_RETURN if version >= (3, 15) else LINE_DEF


def result_message(got):
    """The body's result test, for a normpath that gave an object of type `got`."""
    return "Expected str, got %s" % got


# The names that the host's frame creation looks up in the frame's globals
# (VERSION a (major, minor) tuple): every traceback entry's frame reads them
# from the module's globals.
def frame_globals_read(version):
    return ("__builtins__", "__name__") if version >= (3, 12) else ("__builtins__",)

# A lazy import that cannot be resolved (tests/lazy_os_unresolvable.py): the
# host's error, raised by the use that resolves it.
UNRESOLVABLE = "No module named 'no_such_module_of_tav'"

# The name errors of a missing global or built-in.
NO_OS = "name 'os' is not defined"
NO_OPEN = "name 'open' is not defined"
NO_FILE = "name '__file__' is not defined"

# ---------------------------------------------------------------------------
# The function type.

TYPE_NAME = "compiled_function"
TYPE_DOTTED = "tav.version.compiled_function"
CANNOT_INSTANTIATE = "cannot create 'tav.version.compiled_function' instances"
REDUCE_NO_KEYWORDS = "compiled_function.__reduce__() takes no keyword arguments"


def repr_text(qualname, address):
    return "<compiled_function %s at %s>" % (qualname, address)


def no_attribute(name):
    return "'tav.version.compiled_function' object has no attribute '%s'" % name


def immutable_type(name):
    return "cannot set '%s' attribute of immutable type 'tav.version.compiled_function'" % name


def defaults_warning(primary):
    """The warning of a store of __defaults__ or __kwdefaults__."""
    return ("changes to %s will not currently affect the values used in function calls"
            % primary)


# How stores and deletions of an attribute behave.  A store of a `takes`
# instance (of a subclass too) keeps that object; `none` and `deletion` say what
# a store of None and a deletion do: "value" (None is kept), "None" (reads give
# None), "fresh dict" (reads give a new empty dict, kept) or "refused".  A
# refusal raises `error` with `refusal` (%(name)s the attribute, %(primary)s
# the one it names, %(type)s the value's type), a refused deletion
# `deletion_refusal` if there is one; `warns`: every accepted store warns that
# calls will not use the value.
Kind = collections.namedtuple(
    "Kind", "takes none deletion error refusal deletion_refusal warns",
    defaults=("TypeError", "", "", False))

KINDS = {
    "name": Kind(str, "refused", "refused",
                 refusal="%(primary)s must be set to a string object"),
    "anything": Kind(object, "value", "None"),
    "annotations": Kind(dict, "fresh dict", "fresh dict",
                        refusal="__annotations__ must be set to a dict object"),
    "defaults": Kind(tuple, "value", "None", refusal="__defaults__ must be set to a tuple object",
                     warns=True),
    "kwdefaults": Kind(dict, "value", "None",
                       refusal="__kwdefaults__ must be set to a dict object", warns=True),
    "instance dict": Kind(dict, "refused", "refused",
                          refusal="__dict__ must be set to a dictionary, not a '%(type)s'",
                          deletion_refusal="cannot delete __dict__"),
    "read-only": Kind((), "refused", "refused", error="AttributeError",
                      refusal="attribute '%(name)s' of 'tav.version.compiled_function' objects"
                              " is not writable"),
}

# What a read of __globals__ and of __code__ gives, as read_view writes it.
MODULE_DICT = "<the module's dict>"
CODE_OBJECT = "<a code object>"


# One attribute of the function: `primary` is the attribute whose state it
# reads and writes (itself, or the one it is another name of), `kind` a key of
# KINDS, `initial` [type name, read_view of the value] on an untouched function.
Attribute = collections.namedtuple("Attribute", "name primary kind initial")

FUNCTION_ATTRIBUTES = (
    Attribute("__name__", "__name__", "name", ["str", FUNCTION_NAME]),
    Attribute("func_name", "__name__", "name", ["str", FUNCTION_NAME]),
    Attribute("__qualname__", "__qualname__", "name", ["str", FUNCTION_NAME]),
    Attribute("__doc__", "__doc__", "anything", ["str", DOC]),
    Attribute("func_doc", "__doc__", "anything", ["str", DOC]),
    Attribute("__module__", "__module__", "anything", ["str", MODULE_NAME]),
    Attribute("__annotations__", "__annotations__", "annotations", ["dict", ANNOTATIONS]),
    Attribute("__defaults__", "__defaults__", "defaults", ["NoneType", None]),
    Attribute("func_defaults", "__defaults__", "defaults", ["NoneType", None]),
    Attribute("__kwdefaults__", "__kwdefaults__", "kwdefaults", ["NoneType", None]),
    Attribute("__globals__", "__globals__", "read-only", ["dict", MODULE_DICT]),
    Attribute("func_globals", "__globals__", "read-only", ["dict", MODULE_DICT]),
    Attribute("__closure__", "__closure__", "read-only", ["NoneType", None]),
    Attribute("func_closure", "__closure__", "read-only", ["NoneType", None]),
    Attribute("__code__", "__code__", "read-only", ["code", CODE_OBJECT]),
    Attribute("func_code", "__code__", "read-only", ["code", CODE_OBJECT]),
    Attribute("__dict__", "__dict__", "instance dict", ["dict", {}]),
    Attribute("func_dict", "__dict__", "instance dict", ["dict", {}]),
    Attribute("_is_coroutine", "_is_coroutine", "read-only", ["bool", False]),
)
ATTRIBUTES = {a.name: a for a in FUNCTION_ATTRIBUTES}
# One attribute per stored field: the ones that no other attribute aliases.
PRIMARIES = [a for a in FUNCTION_ATTRIBUTES if a.name == a.primary]
ALIASES = [a for a in FUNCTION_ATTRIBUTES if a.name != a.primary]


def read_view(value, module):
    """A value read from the function, as Attribute.initial writes it."""
    if value is vars(module):
        return MODULE_DICT
    if isinstance(value, types.CodeType):
        return CODE_OBJECT
    if isinstance(value, dict):
        return dict(value)
    return value


def refusal(attribute, value=None, deletion=False):
    """[exception type name, message] of a refused store of value, or deletion."""
    kind = KINDS[attribute.kind]
    text = (kind.deletion_refusal if deletion else "") or kind.refusal
    return [kind.error, text % {"name": attribute.name, "primary": attribute.primary,
                                "type": type(value).__name__}]


def store_outcome(attribute, value=None, deletion=False):
    """(refusal or None, what a read gives afterwards) of a store or deletion.

    What a read gives: "value" (the stored object itself), "old" (unchanged),
    "None" or "fresh dict" (a new empty dict, kept for later reads).
    """
    kind = KINDS[attribute.kind]
    if deletion:
        then = kind.deletion
    elif value is None:
        then = kind.none
    else:
        then = "value" if isinstance(value, kind.takes) else "refused"
    if then == "refused":
        return refusal(attribute, value, deletion), "old"
    return None, then


def warns(attribute):
    """True when a store of the attribute warns that calls will not use it."""
    return KINDS[attribute.kind].warns

"""The mutation table that scripts/mutate runs.

Each mutant is one exact text replacement in one source file: a mistake a
developer could plausibly make, with a one-line why.  `old` must appear
exactly once in its file; after a refactor a mutant whose text has moved on is
reported as "does not apply" and its texts here want updating.  Prefer short
texts that name what the code does over texts that depend on layout.

legs: the legs that should kill the mutant, run in this order until one does
(native: the plain suite; refcount: the debug interpreter's reference totals;
asan: the sanitizers; nomemory: allocation failures; threads; all of 3.11).
A mutant about references names refcount, one about memory asan.  The code
that 3.11 never compiles wants the legs of later interpreters: "3.13" is the
plain suite on 3.13, "3.14-refcount" the reference totals on 3.14's debug
interpreter, and so on (LEG_COMMANDS in scripts/mutate).

equivalent: the reason a mutant cannot change what the module does.  Such a
mutant is still run (a kill shows the reason wrong) but is not counted.
"""
from typing import NamedTuple, Optional, Tuple

# The concerns the table covers: each has at least one mutant.
COUNTS = "argument counts"
TRACEBACK = "traceback labels and lines"
REFERENCES = "references taken and released"
CACHE = "cache invalidation"
ORDER = "read and call order"
EXACT_STR = "exact str and subclass note"
HANDLED = "handled exception of version loading"
DEFAULTS = "defaults warning"
COLLECTOR = "dealloc, traverse and clear"
REIMPORT = "re-import and one interpreter"
VERSION = "version test"
RESULT = "result test"
BYTECODE = "placeholder bytecode"
WATCHED = "dict change detection from 3.12"
PENDING = "pending exception from 3.12"
SLOTS = "module slots from 3.12"
FREE_THREADED = "synchronisation of free-threaded builds"
WHEEL = "wheel build"
HOST_FROM_315 = "3.15's layouts, slot numbers and lazy imports"
CONCERNS = [COUNTS, TRACEBACK, REFERENCES, CACHE, ORDER, EXACT_STR, HANDLED, DEFAULTS,
            COLLECTOR, REIMPORT, VERSION, RESULT, BYTECODE, WATCHED, PENDING, SLOTS, WHEEL,
            HOST_FROM_315, FREE_THREADED]

NATIVE = ("native",)
REFS = ("native", "refcount")
MEMORY = ("native", "asan")
REFS_AND_MEMORY = ("native", "refcount", "asan")
OUT_OF_MEMORY = ("native", "nomemory")
# The code compiled from 3.12 on.
LATER = ("3.13", "3.14")
LATER_REFS = ("3.13", "3.14-refcount")
LATER_MEMORY = ("3.13", "3.14-asan")
# The code compiled for free-threaded builds only: the suite on 3.13t, its
# thread and stress legs, and those under ThreadSanitizer.
FT = ("3.13t", "3.13t-threads")
FT_RACES = ("3.13t", "3.13t-threads", "3.13t-tsan")
# The windows of a hit's lock-free read, which threads left to chance do not
# find: gdb opens them in the debug build (tests/reliability/test_hit_windows.py).
FT_WINDOWS = ("3.13t-windows",) + FT_RACES
# The debug objects under the other debug interpreters (3.14d in 3.13d and 3.11d...).
DEBUG_VERSIONS = ("3.14-versions", "3.13-versions")
# The code compiled for 3.15 alone.
ONLY_315 = ("3.15",)

PATH_FUNCTION = "src/body/path_function.cpp"
LOAD_VERSION = "src/body/load_version.cpp"
FUNCTION_TYPE = "src/function/function_type.cpp"
LOOKUP_H = "src/lookup/lookup.h"
LOOKUP_CPP = "src/lookup/lookup.cpp"
MODULE = "src/entry/module.cpp"
CONSTANTS = "src/module/constants.h"
CONSTANTS_CPP = "src/module/constants.cpp"
BODY = "src/module/body.h"
BODY_LINES = "src/module/body_lines.py"
HOST = "src/host/host.h"
HOST_CPP = "src/host/host.cpp"
ERRORS = "src/support/errors.cpp"
STATE = "src/module/state.h"
WHEEL_SCRIPT = "scripts/wheel"

# The dict watcher's callback, which counts every event.
WATCHER_EVENT = ("int on_watched_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, "
                 "PyObject *) noexcept {\n  watched_dict_changes++;")


def watcher_counting_when(condition):
    """The callback counting only the events that meet `condition`."""
    return WATCHER_EVENT.replace("(PyDict_WatchEvent,", "(PyDict_WatchEvent event,").replace(
        "  watched_dict_changes++;", "  if (%s) watched_dict_changes++;" % condition)


class Mutant(NamedTuple):
    name: str
    concern: str
    file: str
    old: str
    new: str
    why: str
    legs: Tuple[str, ...] = NATIVE
    equivalent: Optional[str] = None


MUTANTS = [
    # ---- argument counts
    Mutant("count-only-too-few", COUNTS, PATH_FUNCTION,
           "if (nargs != parameter_count) return raise_count(nargs);",
           "if (nargs < parameter_count) return raise_count(nargs);",
           "extra positional arguments are dropped instead of refused"),
    Mutant("count-includes-keywords", COUNTS, PATH_FUNCTION,
           "if (nargs > parameter_count) return raise_count(nargs);",
           "if (nargs > parameter_count) return raise_count(nargs + nkw);",
           "the count message counts keyword arguments as given"),
    Mutant("count-messages-share-a-slot", COUNTS, PATH_FUNCTION,
           "PyObject **slot = &count_messages[given];", "PyObject **slot = &count_messages[0];",
           "every kept count message is the first one made"),
    Mutant("count-kept-past-the-end", COUNTS, PATH_FUNCTION,
           "if (given >= kept_count_messages) {", "if (given > kept_count_messages) {",
           "four arguments keep their message past the end of the kept ones", MEMORY),

    # ---- traceback labels and lines
    Mutant("binding-entry-at-line-5", TRACEBACK, PATH_FUNCTION,
           "add_traceback_entry(Label::Function, line_def);",
           "add_traceback_entry(Label::Function, line_return);",
           "a binding failure is reported at the body's line"),
    Mutant("body-entry-labelled-body", TRACEBACK, PATH_FUNCTION,
           "add_traceback_entry(Label::Function, line_return);",
           "add_traceback_entry(Label::Body, line_return);",
           "a failure in the function's body carries the module body's label"),
    Mutant("init-label-text", TRACEBACK, LOOKUP_CPP,
           'return "init tav.version";', 'return "tav.version";',
           "import failures are labelled as the module body"),
    Mutant("entry-code-ignores-label", TRACEBACK, LOOKUP_CPP,
           "return entry.code_line == line && entry.label == label;",
           "return entry.code_line == line;",
           "entries of one line share one code object whatever their label"),
    Mutant("frame-line-not-set", TRACEBACK, LOOKUP_CPP,
           "frame_set_line(frame, py_line);", "",
           "the entry's frame keeps no line of its own",
           equivalent="the entry's code object is made for the entry's line, and a frame "
                      "with no line of its own reports its code's first line"),
    Mutant("entry-frame-made-with-exception-pending", TRACEBACK, LOOKUP_CPP,
           "  PendingExceptionSetAside set_aside(PendingExceptionSetAside::Chain);\n", "",
           "the host's frame creation compares the globals' keys with an exception pending",
           NATIVE),
    Mutant("entry-frame-failure-drops-exception", TRACEBACK, LOOKUP_CPP,
           "set_aside(PendingExceptionSetAside::Chain)", "set_aside(PendingExceptionSetAside::Replace)",
           "a frame that cannot be made loses the exception its entry was for", NATIVE),
    Mutant("entry-code-failure-unchecked", TRACEBACK, LOOKUP_CPP,
           "if (!code) return;", "",
           "a traceback entry is made from a code object that could not be made", OUT_OF_MEMORY),
    Mutant("entry-code-cache-unchecked", TRACEBACK, LOOKUP_CPP,
           "    if (entries == nullptr) return nullptr;\n    entries[0]", "    entries[0]",
           "the first code object is kept in a table that could not be allocated",
           OUT_OF_MEMORY),
    Mutant("readline-failure-at-line-9", TRACEBACK, LOAD_VERSION,
           "*line = line_readline;", "*line = line_with;",
           "a failing readline is reported at the with statement"),
    Mutant("open-failure-at-line-8", TRACEBACK, LOAD_VERSION,
           "*failed_line = line_with;", "*failed_line = line_version_path;",
           "a failing open is reported at the assignment of the path"),
    Mutant("definition-failure-at-line-1", TRACEBACK, MODULE,
           "*line = line_def;", "*line = line_import_os;",
           "a failure to define get_version_path is reported at the import of os"),

    # ---- references taken and released
    Mutant("raise-keeps-message", REFERENCES, ERRORS,
           "Py_DECREF(message);", "",
           "every raised message leaks", REFS),
    Mutant("positional-argument-borrowed", REFERENCES, PATH_FUNCTION,
           "values[0] = Py_NewRef(args[0]);", "values[0] = args[0];",
           "the call releases a reference it never took", REFS),
    Mutant("binding-failure-keeps-values", REFERENCES, PATH_FUNCTION,
           "for (Py_ssize_t i = 0; i < parameter_count; i++) Py_CLEAR(values[i]);", "",
           "a failed keyword binding leaks the values bound so far", REFS),
    Mutant("keyword-names-borrowed", REFERENCES, FUNCTION_TYPE,
           "PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));",
           "PyTuple_SET_ITEM(kwnames.get(), i++, key);",
           "the generic slot's keyword names lose a reference per call", REFS),
    Mutant("slot-vector-not-released", REFERENCES, FUNCTION_TYPE,
           "release_vector(vector, filled);\n  return result;",
           "PyMem_Free(vector);\n  return result;",
           "the generic slot leaks the arguments it copied", REFS),
    Mutant("entry-frame-kept", REFERENCES, LOOKUP_CPP,
           "Py_DECREF(frame);", "",
           "every traceback entry leaks its frame", REFS),
    Mutant("cached-attribute-borrowed", REFERENCES, LOOKUP_H,
           "if (value == nullptr || !take_reference_unless_freed(value)) return nullptr;",
           "if (value == nullptr) return nullptr;",
           "a cached os.path is handed out without a reference", REFS_AND_MEMORY),
    Mutant("shared-os-path-borrowed", REFERENCES, PATH_FUNCTION,
           "PyObject *path = take_cached_module_attribute(os, cache.path);\n",
           "PyObject *path = take_cached_module_attribute(os, cache.path);\n"
           "  if (path != nullptr) Py_DECREF(path);\n",
           "the os.path that serves all three calls is used without a reference of its own",
           REFS_AND_MEMORY),
    Mutant("cached-code-borrowed", REFERENCES, LOOKUP_CPP,
           "return Py_NewRef(cache.entries[position].code_object);",
           "return cache.entries[position].code_object;",
           "a cached code object is handed out without a reference", REFS_AND_MEMORY),
    Mutant("handled-exception-borrowed", REFERENCES, LOAD_VERSION,
           "replace_handled_exception(Py_XNewRef(exc.get()));",
           "replace_handled_exception(exc.get());",
           "the exception shown to __exit__ as handled is released once too often",
           REFS_AND_MEMORY),
    Mutant("code-getter-borrowed", REFERENCES, FUNCTION_TYPE,
           "return Py_NewRef(as_function(self)->code);", "return as_function(self)->code;",
           "reading __code__ hands out the function's own reference", REFS_AND_MEMORY),
    Mutant("found-os-kept-twice", REFERENCES, PATH_FUNCTION,
           "Ref os = Ref::steal(imported);", "Ref os = Ref::borrow(imported);",
           "an already imported os leaks a reference at each import", REFS),

    # ---- cache invalidation
    Mutant("os-path-stamp-not-compared", CACHE, LOOKUP_H,
           "*stamp == dict_stamp(*dict) ? load_acquire(&cache.value) : nullptr",
           "load_acquire(&cache.value)",
           "os.path stays cached after os's dict changes"),
    Mutant("os-path-dict-not-compared", CACHE, LOOKUP_H,
           "if (*dict != module_dict(object)) return nullptr;",
           "if (load_acquire(&cache.value) == nullptr) return nullptr;",
           "os.path cached from one module's dict is served for another module", MEMORY),
    Mutant("os-path-cached-with-other-keys", CACHE, LOOKUP_CPP,
           "if (dict_has_only_str_keys(dict)) {", "if (true) {",
           "os.path is cached from a dict whose keys may compare differently next time"),
    Mutant("globals-searched-once", CACHE, LOOKUP_H,
           "if (stamp != dict_stamp(globals)) return CacheRead::Stale;",
           "if (stamp == 0) return CacheRead::Stale;",
           "a global is never looked up again after its first search"),
    Mutant("absent-global-keeps-old-value", CACHE, LOOKUP_CPP,
           "store_release(&cache.dict_cached_value, value);",
           "if (value != nullptr) store_release(&cache.dict_cached_value, value);",
           "a deleted global is still served from the cache", MEMORY),
    Mutant("module-subclass-searched-in-dict", CACHE, LOOKUP_CPP,
           "if (Py_IS_TYPE(object, &PyModule_Type)) {", "if (PyModule_Check(object)) {",
           "a module subclass's attributes are read from its dict, past its class"),
    Mutant("module-subclass-cached", CACHE, LOOKUP_H,
           "  if (!Py_IS_TYPE(object, &PyModule_Type)) return nullptr;\n  uint64_t writes",
           "  if (!PyModule_Check(object)) return nullptr;\n  uint64_t writes",
           "a module subclass's attribute is served from the cache, past its class"),

    # ---- read and call order
    Mutant("os-path-reads-reordered", ORDER, PATH_FUNCTION,
           "    path_for_normpath = Ref::steal(os_path(os_for_normpath));\n"
           "    if (!path_for_normpath) return nullptr;\n"
           "    path_for_join = Ref::steal(os_path(os_for_join));\n"
           "    if (!path_for_join) return nullptr;\n"
           "    path_for_dirname = Ref::steal(os_path(os_for_dirname));\n"
           "    if (!path_for_dirname) return nullptr;\n",
           "    path_for_dirname = Ref::steal(os_path(os_for_dirname));\n"
           "    if (!path_for_dirname) return nullptr;\n"
           "    path_for_join = Ref::steal(os_path(os_for_join));\n"
           "    if (!path_for_join) return nullptr;\n"
           "    path_for_normpath = Ref::steal(os_path(os_for_normpath));\n"
           "    if (!path_for_normpath) return nullptr;\n",
           "os.path is read for the innermost call first"),
    Mutant("spec-read-out-of-order", ORDER, MODULE,
           '{"loader", "__loader__", true},\n      {"origin", "__file__", true},',
           '{"origin", "__file__", true},\n      {"loader", "__loader__", true},',
           "creation reads the import spec's origin before its loader"),
    Mutant("test-dict-bound-first", ORDER, MODULE,
           "if (define_get_version_path() < 0) return -1;",
           "if (define_get_version_path() < 0 || bind_test_dict() < 0) return -1;",
           "__test__ is bound before the version is loaded"),

    # ---- the exact-str test and the subclass note
    Mutant("argument-subclass-accepted", EXACT_STR, PATH_FUNCTION,
           "if (!PyUnicode_CheckExact(py_file_path.get())) {",
           "if (!PyUnicode_Check(py_file_path.get())) {",
           "str subclasses pass the argument's type test"),
    Mutant("subclass-note-for-bytes", EXACT_STR, PATH_FUNCTION,
           "== reinterpret_cast<PyObject *>(&PyUnicode_Type)) return true;",
           "== reinterpret_cast<PyObject *>(&PyBytes_Type)) return true;",
           "the note goes to bytes subclasses instead of str subclasses"),
    Mutant("subclass-note-by-flag", EXACT_STR, PATH_FUNCTION,
           "bool subclass = str_in_mro(type);",
           "bool subclass = PyType_FastSubclass(type, Py_TPFLAGS_UNICODE_SUBCLASS);",
           "the note follows the str subclass flag, not the type's method resolution order"),
    Mutant("subclass-note-text", EXACT_STR, CONSTANTS,
           "built-in types are refused.", "built-in types are rejected.",
           "the note's wording drifts"),
    Mutant("keyword-subclass-compared-fast", EXACT_STR, PATH_FUNCTION,
           "if (PyUnicode_CheckExact(keyword)) {", "if (PyUnicode_Check(keyword)) {",
           "a str subclass keyword skips its own __eq__"),
    Mutant("non-str-keyword-compared", EXACT_STR, PATH_FUNCTION,
           "} else if (!PyUnicode_Check(keyword)) {", "} else if (false) {",
           "a keyword name that is no str is compared instead of refused"),
    Mutant("keyword-hash-shortcut-dropped", EXACT_STR, PATH_FUNCTION,
           "if (cached_hash(parameter) != hash) return false;", "",
           "the keyword comparison skips its hash test",
           equivalent="the hash test only shortens the comparison: strings that differ still "
                      "differ in length, kind or characters"),

    # ---- the handled exception of version loading
    Mutant("exit-runs-without-handled-exception", HANDLED, LOAD_VERSION,
           "replace_handled_exception(Py_XNewRef(exc.get()));", "",
           "__exit__ does not see the body's exception as the one being handled"),
    Mutant("handled-exception-not-put-back", HANDLED, LOAD_VERSION,
           "~HandledExceptionRestorer() { replace_handled_exception(saved_); }",
           "~HandledExceptionRestorer() { Py_XDECREF(saved_); }",
           "after the with statement its exception is still reported as handled", REFS),
    Mutant("handled-exception-not-saved", HANDLED, LOAD_VERSION,
           "saved_(Py_XNewRef(handled_exception_slot()))", "saved_(nullptr)",
           "an import inside an except block loses the exception being handled"),

    # ---- the defaults warning
    Mutant("defaults-warning-error-ignored", DEFAULTS, FUNCTION_TYPE,
           "if (PyErr_WarnEx(nullptr, warning, 1) < 0) return -1;",
           "PyErr_WarnEx(nullptr, warning, 1);",
           "a warning turned error does not prevent the store"),
    Mutant("defaults-warning-category", DEFAULTS, FUNCTION_TYPE,
           "PyErr_WarnEx(nullptr, warning, 1)", "PyErr_WarnEx(PyExc_UserWarning, warning, 1)",
           "the warning comes as a UserWarning"),
    Mutant("defaults-warning-stack-level", DEFAULTS, FUNCTION_TYPE,
           "PyErr_WarnEx(nullptr, warning, 1)", "PyErr_WarnEx(nullptr, warning, 2)",
           "the warning points at the caller of the code that stores"),
    Mutant("defaults-none-refused", DEFAULTS, FUNCTION_TYPE,
           "if (value != Py_None && !accepts(value)) {", "if (!accepts(value)) {",
           "storing None is refused"),

    # ---- dealloc, traverse and clear
    Mutant("traverse-skips-globals", COLLECTOR, FUNCTION_TYPE,
           "X(globals, FIELD_VISITED,", "X(globals, FIELD_UNSEEN,",
           "the collector does not see the function's globals"),
    Mutant("traverse-skips-dict", COLLECTOR, FUNCTION_TYPE,
           "X(dict, FIELD_VISITED,", "X(dict, FIELD_UNSEEN,",
           "a cycle through the function's instance dict is never collected"),
    Mutant("clear-keeps-dict", COLLECTOR, FUNCTION_TYPE,
           "X(dict, FIELD_VISITED, FIELD_CLEARED)", "X(dict, FIELD_VISITED, FIELD_NOT_OWNED)",
           "clearing and freeing the function leak its instance dict", REFS_AND_MEMORY),
    Mutant("dealloc-stays-tracked", COLLECTOR, FUNCTION_TYPE,
           "PyObject_GC_UnTrack(self);", "",
           "the collector can reach a function being freed", REFS_AND_MEMORY),
    Mutant("dealloc-keeps-weak-references", COLLECTOR, FUNCTION_TYPE,
           "if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);", "",
           "weak references outlive the function they refer to", MEMORY),
    Mutant("clear-leaves-no-qualname", COLLECTOR, FUNCTION_TYPE,
           "X(qualname, FIELD_VISITED, FIELD_EMPTIED)", "X(qualname, FIELD_VISITED, FIELD_CLEARED)",
           "a finalizer that reads a cleared function finds no qualified name", MEMORY),
    Mutant("dealloc-keeps-code", COLLECTOR, FUNCTION_TYPE,
           "X(code, FIELD_VISITED, FIELD_KEPT)", "X(code, FIELD_VISITED, FIELD_NOT_OWNED)",
           "freeing the function leaks its code object", REFS_AND_MEMORY),
    Mutant("dealloc-skips-clear", COLLECTOR, FUNCTION_TYPE,
           "  function_clear(self);\n", "",
           "freeing the function leaks everything it holds", REFS_AND_MEMORY),

    # ---- re-import and the one-interpreter rule
    Mutant("exec-of-held-module-refused", REIMPORT, MODULE,
           "if (standing == module) return 0;", "",
           "executing the held module again raises instead of changing nothing"),
    Mutant("second-interpreter-allowed", REIMPORT, MODULE,
           "if (keep_first_value(&main_interpreter_id, -1, id) != id) {",
           "if (keep_first_value(&main_interpreter_id, -1, id) != id && false) {",
           "a second interpreter gets the module too"),
    Mutant("failed-import-keeps-module", REIMPORT, MODULE,
           "any_host_set(&held_module, nullptr);", "",
           "a failed import blocks every retry"),
    Mutant("reimport-leaks-state-block", REIMPORT, MODULE,
           "PyMem_Free(PyModule_GetState(held));", "",
           "each re-import leaks the host's state block", REFS_AND_MEMORY),
    Mutant("sys-modules-entry-replaced", REIMPORT, MODULE,
           "  if (found != Found::Absent) return found == Found::Yes ? 0 : -1;\n",
           "  if (found == Found::Error) return -1;\n",
           "an existing sys.modules entry is overwritten"),

    # ---- the version test
    Mutant("version-minor-not-compared", VERSION, HOST,
           "running_major() == PY_MAJOR_VERSION && running_minor() == PY_MINOR_VERSION;",
           "running_major() == PY_MAJOR_VERSION;",
           "another 3.x loads without a warning"),
    Mutant("version-warning-category", VERSION, MODULE,
           "return PyErr_WarnEx(nullptr, message, 1);",
           "return PyErr_WarnEx(PyExc_UserWarning, message, 1);",
           "the version warning comes as a UserWarning"),
    Mutant("version-mismatch-error-type", VERSION, MODULE,
           "PyErr_SetObject(PyExc_ImportError, message.get());",
           "PyErr_SetObject(PyExc_RuntimeError, message.get());",
           "another version is refused with the wrong exception type"),
    Mutant("version-tens-digit", VERSION, MODULE,
           "'0' + number / 10 % 10", "'0' + number % 10",
           "the warning misprints a two-digit minor version"),
    Mutant("reinit-refused-with-build-layout", VERSION, MODULE,
           "refuse_any_host(PyExc_RuntimeError,", "raise_message(PyExc_RuntimeError,",
           "a second module object under another version is refused by writing the build "
           "version's thread-state fields"),
    Mutant("interpreter-refused-with-build-layout", VERSION, MODULE,
           "refuse_any_host(PyExc_ImportError,", "raise_message(PyExc_ImportError,",
           "a second interpreter under another version is refused by writing the build "
           "version's thread-state fields"),
    Mutant("creation-counts-build-references", VERSION, MODULE,
           "AnyHostRef attribute_name = AnyHostRef::steal(",
           "Ref attribute_name = Ref::steal(",
           "creation counts references the build version's way under another debug build",
           DEBUG_VERSIONS),
    Mutant("debug-totals-bound-eagerly", VERSION, HOST,
           "#pragma weak _Py_INCREF_IncRefTotal\n#pragma weak _Py_DECREF_DecRefTotal\n", "",
           "a debug object of 3.12 on fails to load into 3.11's debug build", DEBUG_VERSIONS),

    # ---- the result test
    Mutant("result-subclass-accepted", RESULT, PATH_FUNCTION,
           "!PyUnicode_CheckExact(result.get())", "!PyUnicode_Check(result.get())",
           "a str subclass from normpath is returned"),
    Mutant("result-none-refused", RESULT, PATH_FUNCTION,
           "result.get() != Py_None && ", "",
           "None from normpath is refused"),

    # ---- the placeholder bytecode
    Mutant("bytecode-arguments-unset", BYTECODE, PATH_FUNCTION,
           "unit[1] = 0;", "",
           "the placeholder's argument bytes are left uninitialised", MEMORY),
    Mutant("bytecode-never-raises", BYTECODE, HOST_CPP,
           "host_opcode_delete_fast = DELETE_FAST;", "host_opcode_delete_fast = NOP;",
           "a function rebuilt from the code object runs off the end of its bytecode", MEMORY),
    Mutant("bytecode-one-unit-short", BYTECODE, PATH_FUNCTION,
           "code_units = 18;", "code_units = 17;",
           "the bytecode is shorter than its line table"),
    Mutant("line-table-def-units", BYTECODE, BODY,
           "{line_def, 3}", "{line_def, 4}",
           "the line table gives the def four code units"),
    Mutant("line-table-deltas-from-first-line", BYTECODE, HOST,
           "      previous = spans[s].line;\n", "",
           "each entry of the line table is placed from the first line, not the previous entry's"),
    Mutant("body-lines-read-off-by-one", BYTECODE, BODY_LINES,
           "found[what] = node.lineno", "found[what] = node.lineno + 1",
           "the build and the tests read every line of the body one too far"),
    Mutant("code-first-line", BYTECODE, PATH_FUNCTION,
           "/* firstlineno */ line_def", "/* firstlineno */ line_return",
           "the code object starts at the body's line"),
    Mutant("code-flags", BYTECODE, PATH_FUNCTION,
           "CO_OPTIMIZED | CO_NEWLOCALS", "CO_OPTIMIZED",
           "the code object's flags lose CO_NEWLOCALS"),

    # ---- dict change detection from 3.12 (a dict watcher and one counter)
    Mutant("watcher-counts-nothing", WATCHED, HOST_CPP,
           "  watched_dict_changes++;\n  return 0;", "  return 0;",
           "no change of a watched dict makes a stamp stale", LATER),
    Mutant("watcher-counts-additions-only", WATCHED, HOST_CPP,
           WATCHER_EVENT, watcher_counting_when("event == PyDict_EVENT_ADDED"),
           "replacing or deleting a key leaves the stamps current", LATER),
    Mutant("watcher-skips-deletions", WATCHED, HOST_CPP,
           WATCHER_EVENT, watcher_counting_when("event != PyDict_EVENT_DELETED"),
           "a deleted global is still served from the cache", LATER_MEMORY),
    Mutant("watcher-skips-clear", WATCHED, HOST_CPP,
           WATCHER_EVENT, watcher_counting_when("event != PyDict_EVENT_CLEARED"),
           "an os module whose dict is cleared still serves its old path", LATER_MEMORY),
    Mutant("watcher-skips-deallocation", WATCHED, HOST_CPP,
           WATCHER_EVENT, watcher_counting_when("event != PyDict_EVENT_DEALLOCATED"),
           "a new module dict at a freed one's address is taken for it", LATER_MEMORY),
    Mutant("watcher-added-at-each-import", WATCHED, HOST_CPP,
           "  if (dict_watcher_id < 0) add_dict_watcher();", "  add_dict_watcher();",
           "every initialisation registers one more watcher, until the host has none left",
           LATER_REFS),
    Mutant("os-dict-not-watched", WATCHED, LOOKUP_CPP,
           "      watch_dict(dict);\n", "",
           "os.path is never cached: every call searches os's dict", LATER,
           equivalent="an unwatched dict has no current stamp, so the attribute is read afresh "
                      "each time, as the host reads it; only the bench's call figures show it"),
    Mutant("globals-not-watched", WATCHED, HOST_CPP,
           "  watch_dict(globals);\n", "",
           "a rebound or deleted global is still served from the cache", LATER),
    Mutant("stamps-not-forgotten", WATCHED, HOST,
           "inline void forget_dict_stamps() noexcept { watched_dict_changes++; }",
           "inline void forget_dict_stamps() noexcept {}",
           "after a re-import a cache serves a value of the previous globals", LATER),
    Mutant("stamps-forgotten-after-the-version-test", WATCHED, MODULE,
           "  forget_dict_stamps();  // the look-up caches' stamps were of the previous globals\n", "",
           "an initialisation that fails before watching its globals leaves the caches "
           "current against the previous ones", LATER),
    Mutant("no-watcher-slot-fails-import", WATCHED, HOST_CPP,
           "if (id < 0) return clear_pending_exception();", "if (id < 0) return;",
           "with every watcher slot taken the import fails", LATER),
    Mutant("lost-watcher-kept", WATCHED, HOST_CPP,
           "  if (dict_watcher_id >= 0 && !dict_watcher_is_ours()) drop_dict_watcher();\n", "",
           "a re-import keeps a watcher id that was cleared and given to another", LATER),
    Mutant("watcher-slot-unchecked", WATCHED, HOST,
           " &&\n         *static_cast<PyDict_WatchCallback *>(dict_watcher_slot) == on_watched_dict_event;",
           ";",
           "a watcher cleared by another party (its id perhaps given away) leaves every "
           "stamp current: a rebound os is served freed", LATER_MEMORY),
    Mutant("watcher-bit-unchecked", WATCHED, HOST,
           "return (dict_watcher_tag(dict) & dict_watcher_bit) != 0 &&\n         *",
           "return *",
           "globals unwatched by another party with the module's id are cached, "
           "their changes unseen", LATER_MEMORY),
    Mutant("site-stamped-after-the-globals-changed", WATCHED, LOOKUP_CPP,
           "  if (module_state.globals_dict != searched) stamp = 0;\n", "",
           "an import in another thread, between a search's hold on the globals and its "
           "stamp, leaves a cache current for the new globals with a value of the old "
           "(with the GIL an import run by a key's comparison moves the counter past the "
           "stamp read before it)", FT_WINDOWS),

    # ---- the pending exception from 3.12 (current_exception)
    Mutant("take-leaves-exception-pending", PENDING, HOST,
           "  thread->current_exception = nullptr;\n#endif\n  return taken;",
           "#endif\n  return taken;",
           "a taken exception stays pending, owned twice", LATER_REFS),
    Mutant("caught-type-borrowed", PENDING, HOST,
           "*caught = {Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))), value,",
           "*caught = {reinterpret_cast<PyObject *>(Py_TYPE(value)), value,",
           "the type handed to __exit__ is released once too often", LATER_REFS),
    Mutant("caught-without-traceback", PENDING, HOST,
           "             PyException_GetTraceback(value)};", "             nullptr};",
           "__exit__ is given None for the traceback", LATER),
    Mutant("reraised-type-kept", PENDING, HOST,
           "  Py_DECREF(caught.type);\n  Py_XDECREF(caught.traceback);",
           "  Py_XDECREF(caught.traceback);",
           "an exception that __exit__ lets through leaks its type", LATER_REFS),
    Mutant("reraised-without-caught-traceback", PENDING, HOST,
           "  PyException_SetTraceback(caught.value, caught.traceback ? caught.traceback : Py_None);\n",
           "",
           "an exception that __exit__ lets through leaves with whatever __exit__ made of"
           " its __traceback__", LATER),
    Mutant("reraised-traceback-kept", PENDING, HOST,
           "Py_XDECREF(caught.traceback);  // the exception carries it", "",
           "an exception that __exit__ lets through leaks its traceback", LATER_REFS),
    Mutant("set-aside-exception-dropped", PENDING, HOST,
           "      restore_pending_exception(pending_);\n    } else if",
           "      release_exception(pending_);\n    } else if",
           "making a traceback entry loses the exception it is for", ("native", "3.13")),

    # ---- module slots from 3.12
    Mutant("interpreters-slot-own-gil", SLOTS, HOST,
           "Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED}", "Py_MOD_PER_INTERPRETER_GIL_SUPPORTED}",
           "an interpreter with a GIL of its own runs the module's code", LATER),
    Mutant("interpreters-slot-not-supported", SLOTS, HOST,
           "Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED}", "Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}",
           "the host refuses every second interpreter itself", LATER),
    Mutant("interpreters-slot-kept-under-3.11", SLOTS, HOST,
           "if (running_minor() >= 12) return;", "if (running_minor() >= 11) return;",
           "3.11 refuses the object for its unknown slot before the version test", LATER),
    Mutant("exec-slot-dropped-under-3.11", SLOTS, HOST,
           "if (slots->slot == host_slot_multiple_interpreters) {",
           "if (slots->slot == host_slot_exec) {",
           "under 3.11 the object loads without running, so without the version test", LATER),

    # ---- synchronisation of free-threaded builds
    Mutant("gil-slot-missing", FREE_THREADED, HOST,
           "#define HOST_FREE_THREADED_SLOTS {Py_mod_gil, Py_MOD_GIL_NOT_USED},",
           "#define HOST_FREE_THREADED_SLOTS",
           "importing the module turns the GIL back on for the whole process", FT),
    Mutant("function-count-not-deferred", FREE_THREADED, PATH_FUNCTION,
           "  use_deferred_reference_count(function.get());\n", "",
           "every caller on every thread writes the function's one shared reference count, "
           "which the host's own module-level functions do not have", FT),
    Mutant("site-hit-value-read-plainly", FREE_THREADED, LOOKUP_H,
           "PyObject *found = load_acquire(&cache.dict_cached_value);",
           "PyObject *found = cache.dict_cached_value;",
           "a hit reads a global's cached value while a search stores another", FT_RACES),
    Mutant("site-value-stored-plainly", FREE_THREADED, LOOKUP_CPP,
           "store_release(&cache.dict_cached_value, value);",
           "cache.dict_cached_value = value;",
           "a search stores a global's value while hits read it", FT_RACES),
    Mutant("attribute-site-stored-plainly", FREE_THREADED, LOOKUP_CPP,
           "store_release(&cache.value, value);", "cache.value = value;",
           "a search stores os.path while hits read it", FT_RACES),
    Mutant("globals-read-plainly", FREE_THREADED, LOOKUP_H,
           "PyObject *globals = load_acquire(&module_state.globals_dict);",
           "PyObject *globals = module_state.globals_dict;",
           "a hit reads the globals while an import again replaces them", FT_RACES),
    Mutant("found-value-not-marked", FREE_THREADED, LOOKUP_CPP,
           "  if (search == Found::Yes) let_other_threads_take_references(found.get());\n", "",
           "a global found while only its owner thread refers to it cannot be taken by the "
           "hits of other threads: each of their calls searches", FT),
    Mutant("global-stamp-not-rechecked", FREE_THREADED, LOOKUP_H,
           "  if (!still_holds(&cache.dict_stamp, stamp)) return CacheRead::Stale;\n", "",
           "a hit pairs the old stamp with the value a search is storing", FT_WINDOWS),
    Mutant("reference-not-checked-after", FREE_THREADED, LOOKUP_H,
           "  if (!dict_stamp_still(globals, stamp)) {", "  if (false) {",
           "a hit keeps a reference taken on a block freed and reused meanwhile", FT_WINDOWS),
    Mutant("attribute-count-not-rechecked", FREE_THREADED, LOOKUP_H,
           "return cache.writes.one_write_read(writes) ? value : nullptr;", "return value;",
           "a hit takes os.path's fields from two searches' writes", FT_WINDOWS),
    Mutant("os-held-for-good", REFERENCES, PATH_FUNCTION,
           "read_cached_module_global<hold_while_read>", "read_cached_module_global<take_reference_unless_freed>",
           "a hit keeps a reference to os at every call", REFS),
    Mutant("stamp-counted-unatomically", FREE_THREADED, HOST,
           "void operator++(int) noexcept { _Py_atomic_add_uint64(&count, 1); }",
           "void operator++(int) noexcept { count++; }",
           "threads changing dicts at once lose counts of each other's changes", FT_RACES),
    Mutant("kept-message-stored-twice", FREE_THREADED, HOST,
           "if (_Py_atomic_compare_exchange_ptr(slot, &expected, made)) return made;",
           "_Py_atomic_store_ptr(slot, made);\n  return made;",
           "first failing calls at once each keep a message, all but one leaked", FT),
    Mutant("state-swapped-unlocked", FREE_THREADED, MODULE,
           "  CacheLock lock;\n  PyObject *old = *entry;\n",
           "  PyObject *old = *entry;\n",
           "an import again replaces the globals while a failed import's function reads them",
           FT_RACES),
    Mutant("state-entry-held-unlocked", FREE_THREADED, STATE,
           "inline Ref hold_state_entry(PyObject *const &entry) noexcept {\n  CacheLock lock;\n",
           "inline Ref hold_state_entry(PyObject *const &entry) noexcept {\n",
           "a failed import's function takes the globals another import is releasing",
           FT_RACES),
    Mutant("qualname-read-unlocked", FREE_THREADED, FUNCTION_TYPE,
           "PyObject *function_get_qualname(PyObject *self, void *) noexcept {\n  ObjectLock lock(self);",
           "PyObject *function_get_qualname(PyObject *self, void *) noexcept {",
           "__qualname__ is read while another thread replaces it", ("3.13t", "3.13t-tsan")),
    Mutant("constants-not-interned", FREE_THREADED, CONSTANTS_CPP,
           "case LiteralKind::Interned: return PyUnicode_InternFromString(text);",
           "case LiteralKind::Interned: return PyUnicode_FromString(text);",
           "the constant strs are plain ones: every calling thread writes the reference count "
           "of the version file's name, handed to join at every call"),
    Mutant("module-name-stored-unlocked", FREE_THREADED, FUNCTION_TYPE,
           "int function_set_module(PyObject *self, PyObject *value, void *) noexcept {\n"
           "  ObjectLock lock(self);",
           "int function_set_module(PyObject *self, PyObject *value, void *) noexcept {",
           "__module__ is replaced by two threads at once, and read meanwhile: one old value is "
           "released twice", FT),
    Mutant("globals-searched-locked", FREE_THREADED, LOOKUP_CPP,
           "    stamp = dict_stamp_to_keep(globals.get());\n  }\n",
           "    stamp = dict_stamp_to_keep(globals.get());\n"
           "    PyObject *found;\n    dict_get_new_reference(globals.get(), name, &found);\n"
           "    Py_XDECREF(found);\n  }\n",
           "the globals' keys are compared under the dict's lock: a comparison that waits for "
           "another thread's store into the globals blocks it", FT),
    Mutant("free-threaded-314-built", FREE_THREADED, HOST,
           "#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000",
           "#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030F0000",
           "a 3.14t build goes ahead, untested on any 3.14t interpreter"),
    Mutant("foreign-host-accepted", FREE_THREADED, MODULE,
           "return running_host_is_free_threaded() ? nullptr : gil_host_refused;",
           "return nullptr;",
           "a build of the same version with the GIL runs the object with the wrong object layout",
           ("3.13t",)),
    Mutant("debug-shared-decref-bound-eagerly", FREE_THREADED, HOST,
           "#pragma weak _Py_DecRefSharedDebug\n", "",
           "a free-threaded debug object fails to load into the debug builds with the GIL, "
           "with an undefined symbol instead of its refusal", ("3.13t-versions",)),
    Mutant("free-threaded-host-accepted", VERSION, MODULE,
           "return running_host_is_free_threaded() ? free_threaded_host_refused : nullptr;",
           "return nullptr;",
           "an object with the GIL hands a free-threaded host its definition, which the host "
           "reads with its own layout (SystemError), without the version warning"),

    # ---- wheel build
    Mutant("wheel-not-stripped", WHEEL, WHEEL_SCRIPT,
           "--only-plat --strip \\", "--only-plat \\",
           "the wheel ships its object with the symbol table"),
    Mutant("wheel-policy-too-new", WHEEL, WHEEL_SCRIPT,
           "policy=manylinux_2_17 family=manylinux", "policy=manylinux_2_24 family=manylinux",
           "the wheel is tagged for a newer policy than it needs, so fewer machines take it"),
    Mutant("rebuild-keeps-older-wheel", WHEEL, WHEEL_SCRIPT,
           'rm -f "$old"', ':',
           "a wheel that an earlier build left beside the new one stays, and the install line"
           " matches two"),
    Mutant("rebuild-removes-other-libc-wheel", WHEEL, WHEEL_SCRIPT,
           'for old in "$out/$prefix-linux_$arch.whl" "$out/$prefix"-*"$family"*"$arch".whl; do',
           'for old in "$out/$prefix"-*"$arch".whl; do',
           "a musllinux build removes the manylinux wheel of the same version, or the other way"),
    Mutant("wheel-time-stamps-of-the-build", WHEEL, WHEEL_SCRIPT,
           "export SOURCE_DATE_EPOCH", "unset SOURCE_DATE_EPOCH",
           "two builds of the same tree give different wheels (the zip entries' times)"),
    Mutant("lazy-binding", WHEEL, "tav/meson.build",
           "  '-Wl,-z,now',\n]", "]",
           "the GOT stays writable after load on x86_64 (RELRO without BIND_NOW)"),
    Mutant("outline-atomics", WHEEL, "tav/meson.build",
           "  version_cpp_args += ['-mno-outline-atomics']\n", "",
           "the free-threaded arm64 object needs libc.so.6: libgcc's outline atomics read "
           "glibc's getauxval", ("3.13t-arm64",)),

    # ---- 3.15
    Mutant("slot-numbers-of-the-headers", HOST_FROM_315, HOST,
           "constexpr int host_slot_create = 1;", "constexpr int host_slot_create = Py_mod_create;",
           "3.15's number for the creation slot, which older hosts refuse before the version test",
           ONLY_315),
    Mutant("lazy-global-unresolved", HOST_FROM_315, LOOKUP_CPP,
           "if (search == Found::Yes && is_lazy_import(found.get())) {", "if (false) {",
           "os bound by a lazy import is handed out unresolved", ONLY_315),
    Mutant("lazy-global-cached-unresolved", HOST_FROM_315, LOOKUP_CPP,
           "    lookup_cache_store(cache, globals.get(), 0, nullptr);\n",
           "    lookup_cache_store(cache, globals.get(), stamp, found.get());\n",
           "the unresolved placeholder is cached, and a failed resolution is not tried again",
           ONLY_315),
    Mutant("lazy-placeholder-borrowed", HOST_FROM_315, LOOKUP_CPP,
           "    return resolve_lazy_import(found.get(), name, globals.get());",
           "    PyObject *placeholder = found.get();\n    found.reset();\n"
           "    return resolve_lazy_import(placeholder, name, globals.get());",
           "a resolution that rebinds or deletes os frees the placeholder it is resolving",
           ("3.15", "3.15-asan")),
    Mutant("lazy-attribute-unresolved", HOST_FROM_315, LOOKUP_CPP,
           "if (search == Found::Yes && !is_lazy_import(found.get())) {", "if (search == Found::Yes) {",
           "os.path bound by a lazy import is handed out (and cached) unresolved", ONLY_315),
    Mutant("resume-cache-unit-left-out", HOST_FROM_315, HOST,
           "host_resume_cache_units = HOST_FROM_315 ? 1 : 0;", "host_resume_cache_units = 0;",
           "3.15's RESUME takes the first DELETE_FAST as its cache unit", ONLY_315,
           equivalent="the host skips a cache unit whatever it holds, and fills it itself when "
                      "it readies the code; the raising unit stays the fourth"),
]

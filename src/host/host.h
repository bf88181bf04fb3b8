// Everything that depends on the CPython version the module is built for: the
// one file that reads host structs, calls version-specific functions or names
// private ones. The rest of the code calls only what this file offers, and
// reads the same for every version. A section per version below; shared parts
// first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <stdint.h>

#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x03100000
#error "tav.version builds for CPython 3.11 to 3.15 only: these Python headers are of another version"
#endif
#ifdef Py_GIL_DISABLED
#error "tav.version does not support free-threaded CPython: its caches rely on the GIL"
#endif

#define HOST_311 (PY_VERSION_HEX < 0x030C0000)
#define HOST_315 (PY_VERSION_HEX >= 0x030F0000)

// Forced inline: at -Os the compiler would otherwise call out for each of
// these one-liners on the call path.
#define HOST_INLINE inline __attribute__((always_inline))

// Symbols that only some supported versions export are weak references: an
// object loaded into another version then still loads and reaches the version
// test, which refuses that host before any of them is called.
#if HOST_311
#pragma weak PyCode_NewWithPosOnlyArgs
#else
#pragma weak PyUnstable_Code_NewWithPosOnlyArgs
#pragma weak PyDict_AddWatcher
#pragma weak PyDict_Watch
#endif
#if HOST_315
// Named by the assertions of 3.15's dict macros, which a debug build keeps.
#pragma weak PyFrozenDict_Type
#endif

// ---- every version ----------------------------------------------------------
// These layouts are the same on 3.11 to 3.15, so the version test may rely on
// them before it knows whether the running host is the one built for.

// The running interpreter's id (the thread state's head is the same on every
// version), or -1 with an exception.
inline int64_t current_interpreter_id() noexcept {
  return PyInterpreterState_GetID(PyThreadState_Get()->interp);
}

// The major and minor numbers of the running interpreter (Py_Version) and of
// the one the module is built for.
inline int running_major() noexcept { return static_cast<int>((Py_Version >> 24) & 0xff); }
inline int running_minor() noexcept { return static_cast<int>((Py_Version >> 16) & 0xff); }
inline bool running_host_is_build_host() noexcept {
  return running_major() == PY_MAJOR_VERSION && running_minor() == PY_MINOR_VERSION;
}

// The head of a module object (Include/internal/pycore_moduleobject.h); its
// dict is at the same place on every version, its state block only up to 3.14
// (3.15 dropped md_def). PyModule_GetDict would cost a call on the call path.
struct ModuleHead {
  PyObject_HEAD
  PyObject *md_dict;
#if !HOST_315
  PyModuleDef *md_def;
#endif
  void *md_state;
};

HOST_INLINE PyObject *module_dict(PyObject *module) noexcept {
  return reinterpret_cast<ModuleHead *>(module)->md_dict;
}

// The module's state block (what PyModule_GetState returns).
inline void *module_state_block(PyObject *module) noexcept {
  return reinterpret_cast<ModuleHead *>(module)->md_state;
}

// The hash a str carries once it has been computed (-1 before).
HOST_INLINE Py_hash_t cached_hash(PyObject *str) noexcept {
  return reinterpret_cast<PyASCIIObject *>(str)->hash;
}

// The head of a dict's keys object (Include/internal/pycore_dict.h). Its kind
// tells whether every key is an exact str; the host keeps it so.
struct DictKeysHead {
  Py_ssize_t dk_refcnt;
  uint8_t dk_log2_size;
  uint8_t dk_log2_index_bytes;
  uint8_t dk_kind;  // DICT_KEYS_GENERAL (0), _UNICODE (1) or _SPLIT (2)
};

// Whether every key of the dict is an exact str: then a look-up compares keys
// by value and can run no Python code.
inline bool dict_has_only_str_keys(PyObject *dict) noexcept {
  constexpr uint8_t dict_keys_general = 0;
  auto *keys = reinterpret_cast<DictKeysHead *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
  return keys->dk_kind != dict_keys_general;
}

// The head of a frame object (Include/internal/pycore_frame.h, struct _frame).
// The public API offers no way to set a frame's line.
struct FrameHead {
  PyObject_HEAD
  PyObject *f_back;
  void *f_frame;
  PyObject *f_trace;
  int f_lineno;
};

inline void frame_set_line(PyFrameObject *frame, int line) noexcept {
  reinterpret_cast<FrameHead *>(frame)->f_lineno = line;
}

// The thread's handled exception, what sys.exc_info() reports: the exception
// value at the top of its exception stack (PyThreadState's exc_info; the type
// and traceback follow from the value). Reading and writing it directly costs
// no calls on the import path.
inline PyObject *&handled_exception_slot() noexcept {
  return PyThreadState_Get()->exc_info->exc_value;
}

// ---- the pending exception --------------------------------------------------
// 3.11 keeps it as the curexc_* triple of the thread state; from 3.12 on it is
// one normalised exception, current_exception. Every host function the module
// imports is one more symbol for the loader to bind at each import, so these
// one-line operations read and write the thread state directly.

struct PendingException {
#if HOST_311
  PyObject *type = nullptr;  // each owned, or null
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
#else
  PyObject *value = nullptr;  // owned, or null
#endif
};

// Releases an exception taken out of the thread state.
inline void release_exception(PendingException &exception) noexcept {
#if HOST_311
  Py_XDECREF(exception.type);
  Py_XDECREF(exception.traceback);
#endif
  Py_XDECREF(exception.value);
}

inline bool exception_pending() noexcept {  // PyErr_Occurred
#if HOST_311
  return PyThreadState_Get()->curexc_type != nullptr;
#else
  return PyThreadState_Get()->current_exception != nullptr;
#endif
}

// Takes the pending exception out of the thread state (PyErr_Fetch).
inline PendingException take_pending_exception() noexcept {
  PyThreadState *thread = PyThreadState_Get();
#if HOST_311
  PendingException taken{thread->curexc_type, thread->curexc_value, thread->curexc_traceback};
  thread->curexc_type = thread->curexc_value = thread->curexc_traceback = nullptr;
#else
  PendingException taken{thread->current_exception};
  thread->current_exception = nullptr;
#endif
  return taken;
}

// Makes `exception` pending, releasing what was (PyErr_Restore). Its
// traceback, if any, is one the host made: taken from the thread state.
inline void restore_pending_exception(const PendingException &exception) noexcept {
  PendingException old = take_pending_exception();
  PyThreadState *thread = PyThreadState_Get();
#if HOST_311
  thread->curexc_type = exception.type;
  thread->curexc_value = exception.value;
  thread->curexc_traceback = exception.traceback;
#else
  thread->current_exception = exception.value;
#endif
  release_exception(old);
}

inline void clear_pending_exception() noexcept {  // PyErr_Clear
  restore_pending_exception(PendingException{});
}

// Sets the pending exception aside while host code that must not see one
// runs, and puts it back at the end of the scope, unless that code failed:
// its error then stands instead.
class PendingExceptionSetAside {
 public:
  PendingExceptionSetAside() noexcept : pending_(take_pending_exception()) {}
  PendingExceptionSetAside(const PendingExceptionSetAside &) = delete;
  PendingExceptionSetAside &operator=(const PendingExceptionSetAside &) = delete;
  ~PendingExceptionSetAside() {
    if (exception_pending()) {
      release_exception(pending_);  // the newer error stands
    } else {
      restore_pending_exception(pending_);
    }
  }

 private:
  PendingException pending_;
};

// The pending exception as an except clause sees it: normalised, with its
// traceback also stored on the exception. All three are new references; the
// traceback may be null.
struct CaughtException {
  PyObject *type;
  PyObject *value;
  PyObject *traceback;
};

// Takes the pending exception out of the thread state as caught: 0, or -1
// with a new exception pending (3.11 only: storing the traceback can fail).
inline int catch_pending_exception(CaughtException *caught) noexcept {
  PendingException pending = take_pending_exception();
#if HOST_311
  PyErr_NormalizeException(&pending.type, &pending.value, &pending.traceback);
  *caught = {pending.type, pending.value, pending.traceback};
  if (pending.traceback != nullptr && PyException_SetTraceback(pending.value, pending.traceback) < 0) {
    release_exception(pending);
    return -1;
  }
#else
  PyObject *value = pending.value;
  *caught = {Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))), value,
             PyException_GetTraceback(value)};
#endif
  return 0;
}

// Makes a caught exception pending again, taking over its references.
inline void raise_caught_exception(const CaughtException &caught) noexcept {
#if HOST_311
  restore_pending_exception({caught.type, caught.value, caught.traceback});
#else
  Py_DECREF(caught.type);
  Py_XDECREF(caught.traceback);  // the exception carries it
  restore_pending_exception({caught.value});
#endif
}

// ---- knowing that a dict changed --------------------------------------------
// A look-up site keeps the stamp a dict had when the site was filled; while
// the dict's stamp is unchanged, so is the dict.

#if HOST_311
// 3.11: PEP 509's dict version tag, a public field of the dict. Tags are
// unique across all dicts of the process and change with every insertion,
// replacement or deletion.
using DictStamp = uint64_t;

HOST_INLINE DictStamp dict_stamp(PyObject *dict) noexcept {
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
inline int dict_watching_init() noexcept { return 0; }
inline int watch_dict(PyObject *) noexcept { return 0; }
inline void forget_dict_stamps() noexcept {}
#else
// 3.12 on: the tag is deprecated (and gone in 3.14); a dict watcher tells of
// every change of the dicts it watches, and one counter of those changes is
// the stamp of every watched dict. Stamps do not tell dicts apart: a site
// that may see several dicts keeps the dict as well.
using DictStamp = uint64_t;
extern DictStamp watched_dict_changes;  // starts at 1: stamp 0 is never current

HOST_INLINE DictStamp dict_stamp(PyObject *) noexcept { return watched_dict_changes; }
// Registers the module's dict watcher, once per process; 0 or -1.
int dict_watching_init() noexcept;
// Starts watching `dict` (nothing if it is watched already); 0 or -1.
int watch_dict(PyObject *dict) noexcept;
// Makes every stamp a site holds stale (for a site whose dict is replaced).
inline void forget_dict_stamps() noexcept { watched_dict_changes++; }
#endif

// ---- private host functions ------------------------------------------------
// Exported by every supported version, declared in its cpython/ headers.

// The value for `key` (an exact str with its hash computed) in `dict`:
// borrowed, or null, with an exception only when a key's comparison failed.
HOST_INLINE PyObject *dict_get_known_hash(PyObject *dict, PyObject *key) noexcept {
  return _PyDict_GetItem_KnownHash(dict, key, cached_hash(key));
}

// `name` on the type's MRO, without descriptors: borrowed, or null.
inline PyObject *type_lookup(PyTypeObject *type, PyObject *name) noexcept {
  return _PyType_Lookup(type, name);
}

// The generic attribute look-up, suppressing form: a missing attribute gives
// null with nothing raised.
inline PyObject *generic_getattr_or_null(PyObject *object, PyObject *name) noexcept {
  return _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
}

// ---- other calls that differ by version -------------------------------------

// New code object (PyCode_NewWithPosOnlyArgs, named PyUnstable_ from 3.12).
inline PyCodeObject *new_code_object(int argcount, int posonlyargcount, int kwonlyargcount,
                                     int nlocals, int stacksize, int flags, PyObject *code,
                                     PyObject *consts, PyObject *names, PyObject *varnames,
                                     PyObject *freevars, PyObject *cellvars, PyObject *filename,
                                     PyObject *name, PyObject *qualname, int firstlineno,
                                     PyObject *linetable, PyObject *exceptiontable) noexcept {
#if HOST_311
  return PyCode_NewWithPosOnlyArgs(
#else
  return PyUnstable_Code_NewWithPosOnlyArgs(
#endif
      argcount, posonlyargcount, kwonlyargcount, nlocals, stacksize, flags, code, consts, names,
      varnames, freevars, cellvars, filename, name, qualname, firstlineno, linetable,
      exceptiontable);
}

// ---- 3.15 ------------------------------------------------------------------

// The module slots' numbers as every supported host knows them. 3.15
// renumbered them (its headers' Py_mod_create is 84, Py_mod_exec 85,
// Py_mod_multiple_interpreters 86) and still takes the old ones; an older
// host refuses a number it does not know ("unknown slot ID 84") before
// anything of the module runs, so an object built for 3.15 names the old ones
// and still reaches its version test there.
constexpr int host_slot_create = 1;
constexpr int host_slot_exec = 2;
constexpr int host_slot_multiple_interpreters = 3;
#if !HOST_315
static_assert(Py_mod_create == host_slot_create && Py_mod_exec == host_slot_exec,
              "the module slots keep their numbers up to 3.14");
#endif
#if !HOST_311 && !HOST_315
static_assert(Py_mod_multiple_interpreters == host_slot_multiple_interpreters,
              "the module slots keep their numbers up to 3.14");
#endif

// The inline cache units after RESUME: one from 3.15 on (_PyOpcode_Caches).
constexpr int host_resume_cache_units = HOST_315 ? 1 : 0;

// PEP 810's lazy imports (3.15): a `lazy import` binds its name to a
// placeholder (PyLazyImport_Type), which the host's own look-ups resolve,
// rebinding the name to what it resolved to. Both names are exported by 3.15
// alone, so they are weak like the others; the header that declares them is
// internal. Only the look-ups' searching halves test for a placeholder.
#if HOST_315
extern "C" PyTypeObject PyLazyImport_Type;
extern "C" PyObject *_PyLazyImport_Reify(PyThreadState *tstate, PyObject *placeholder,
                                         PyObject *name, PyObject *ns);
#pragma weak PyLazyImport_Type
#pragma weak _PyLazyImport_Reify

HOST_INLINE bool is_lazy_import(PyObject *value) noexcept {
  return Py_IS_TYPE(value, &PyLazyImport_Type);
}

// What the placeholder bound to `name` in `dict` resolves to, as the host's
// global look-up resolves it (the binding then holds it too): a new
// reference, or null with the resolution's exception.
inline PyObject *resolve_lazy_import(PyObject *placeholder, PyObject *name, PyObject *dict) noexcept {
  return _PyLazyImport_Reify(PyThreadState_Get(), placeholder, name, dict);
}
#else
HOST_INLINE bool is_lazy_import(PyObject *) noexcept { return false; }
inline PyObject *resolve_lazy_import(PyObject *, PyObject *, PyObject *) noexcept { return nullptr; }
#endif

// Module definition slots beyond creation and execution. From 3.12 a module
// says whether a second interpreter may load it; this one says yes, so that a
// second interpreter sharing the GIL gets as far as the module's own refusal,
// with its own message.
#if HOST_311
#define HOST_MODULE_SLOTS
inline void drop_slots_unknown_to_running_host(PyModuleDef_Slot *) noexcept {}
#else
#define HOST_MODULE_SLOTS \
  {host_slot_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
// 3.11 refuses a slot it does not know before anything of the module runs:
// an object loaded there ends its slots before that one, so that it still
// reaches the version test.
inline void drop_slots_unknown_to_running_host(PyModuleDef_Slot *slots) noexcept {
  if (running_minor() >= 12) return;
  for (; slots->slot != 0; slots++) {
    if (slots->slot == host_slot_multiple_interpreters) {
      *slots = {0, nullptr};
      return;
    }
  }
}
#endif

// The type's fields after tp_vectorcall, zero, for a static type's initialiser.
#if HOST_311
#define HOST_TYPE_TAIL
#elif PY_VERSION_HEX < 0x030D0000
#define HOST_TYPE_TAIL , /* .tp_watched = */ 0
#elif !HOST_315
#define HOST_TYPE_TAIL , /* .tp_watched = */ 0, /* .tp_versions_used = */ 0
#else
#define HOST_TYPE_TAIL \
  , /* .tp_watched = */ 0, /* .tp_versions_used = */ 0, /* ._tp_iteritem = */ nullptr
#endif

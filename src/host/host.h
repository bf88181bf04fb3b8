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
#if defined(Py_GIL_DISABLED) && PY_VERSION_HEX >= 0x030E0000
#error "tav.version supports free-threaded CPython 3.13t only: no 3.14t or 3.15t interpreter can be had here to test a build for it"
#endif

#define HOST_ONLY_311 (PY_VERSION_HEX < 0x030C0000)
#define HOST_FROM_315 (PY_VERSION_HEX >= 0x030F0000)

// Forced inline: at -Os the compiler would otherwise call out for each of
// these one-liners on the call path.
#define HOST_INLINE inline __attribute__((always_inline))

// Symbols that only some supported versions export are weak references: an
// object loaded into another version then still loads and reaches the version
// test, which refuses that host before any of them is called.
#if HOST_ONLY_311
#pragma weak PyCode_NewWithPosOnlyArgs
#pragma weak _PyErr_ChainExceptions
#else
#pragma weak PyUnstable_Code_NewWithPosOnlyArgs
#pragma weak _PyErr_ChainExceptions1
#pragma weak PyDict_AddWatcher
#pragma weak PyDict_Watch
#pragma weak PyDict_ClearWatcher
#endif
// So are the two functions through which the debug builds of 3.12 on count
// references: the debug build of 3.11 counts in a variable instead.
#if defined(Py_REF_DEBUG) && !HOST_ONLY_311
#pragma weak _Py_INCREF_IncRefTotal
#pragma weak _Py_DECREF_DecRefTotal
#endif
#if HOST_FROM_315
// Named by the assertions of 3.15's dict macros, which a debug build keeps.
#pragma weak PyFrozenDict_Type
#endif

// ---- before the version test ----------------------------------------------
// Until the version test has passed, the running host may be another minor
// version than the one built for, or a debug build of one: its thread state,
// module object, dict keys and frames may be laid out otherwise, its reference
// counts follow other rules (immortal objects from 3.12 on, with another
// marker in 3.14; the debug builds' totals and checks), and its private
// functions may be missing. So what runs before the test (PyInit_version,
// module creation, module_exec up to the test and the test's own warning and
// refusal, the refusals of a second interpreter and of a second module
// object) calls only functions that every host exports and the helpers of
// this section, and it takes and releases references only through
// Py_IncRef and Py_DecRef, the host's own. Nothing after this section may run
// before the test (everything below reads the build host's layouts, or
// compiles in its reference counting), except forget_dict_stamps, which
// touches only the module's own counters.

// The major and minor numbers of the running interpreter (Py_Version) and of
// the one the module is built for.
inline int running_major() noexcept { return static_cast<int>((Py_Version >> 24) & 0xff); }
inline int running_minor() noexcept { return static_cast<int>((Py_Version >> 16) & 0xff); }
inline bool running_host_is_build_host() noexcept {
  return running_major() == PY_MAJOR_VERSION && running_minor() == PY_MINOR_VERSION;
}

// Whether the running host is free-threaded: only free-threaded hosts export
// _Py_MergeZeroLocalRefcount (their Py_DECREF's slow path), which the GIL
// builds' headers do not declare. Weak, so that an object of either kind
// loads into a host of the other and refuses it in PyInit_version, before the
// host reads the module definition's object head with its own layout.
#ifndef Py_GIL_DISABLED
extern "C" PyAPI_FUNC(void) _Py_MergeZeroLocalRefcount(PyObject *);
#endif
#pragma weak _Py_MergeZeroLocalRefcount
inline bool running_host_is_free_threaded() noexcept {
  return &_Py_MergeZeroLocalRefcount != nullptr;
}
// Whether the module is built for a free-threaded host.
#ifdef Py_GIL_DISABLED
constexpr bool built_free_threaded = true;
#else
constexpr bool built_free_threaded = false;
#endif

// The running interpreter's id, or -1 with an exception.
inline int64_t current_interpreter_id() noexcept {
  return PyInterpreterState_GetID(PyInterpreterState_Get());
}

// One strong reference or none, released through the host's Py_DecRef: the
// owned-reference handle for code that runs before the version test (Ref
// compiles in the build host's reference counting).
class AnyHostRef {
 public:
  AnyHostRef() noexcept = default;
  static AnyHostRef steal(PyObject *object) noexcept { return AnyHostRef(object); }
  AnyHostRef(const AnyHostRef &) = delete;
  AnyHostRef &operator=(const AnyHostRef &) = delete;
  ~AnyHostRef() { Py_DecRef(object_); }

  PyObject *get() const noexcept { return object_; }
  // Hands the reference to the caller; the handle is empty afterwards.
  PyObject *release() noexcept {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }
  // Releases the reference now (as Py_CLEAR does: the handle is empty first).
  void reset() noexcept { Py_DecRef(release()); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit AnyHostRef(PyObject *object) noexcept : object_(object) {}
  PyObject *object_ = nullptr;
};

// Stores `object` in `*entry`, releasing what was there (Py_XSETREF).
inline void any_host_set(PyObject **entry, PyObject *object) noexcept {
  PyObject *old = *entry;
  *entry = object;
  Py_DecRef(old);
}

// ---- every version, after the version test ---------------------------------
// These layouts are the same on 3.11 to 3.15, yet they are the module's
// reading of private structs: only for code that runs once the host is known
// to be the one built for. So is every later section (the thread state's
// pending and handled exception, the dict watcher, the private functions).
// A debug build of the module checks it where private fields are read or
// written: the module head, dict keys, frames, the thread state.
#define HOST_IS_BUILD_HOST() assert(running_host_is_build_host())

// The head of a module object (Include/internal/pycore_moduleobject.h): its
// dict comes first on 3.11 to 3.15 (what follows differs: 3.15 dropped
// md_def). PyModule_GetDict would cost a call on the call path.
struct ModuleHead {
  PyObject_HEAD
  PyObject *md_dict;
};

HOST_INLINE PyObject *module_dict(PyObject *module) noexcept {
  HOST_IS_BUILD_HOST();
  return reinterpret_cast<ModuleHead *>(module)->md_dict;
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
  HOST_IS_BUILD_HOST();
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
  HOST_IS_BUILD_HOST();
  reinterpret_cast<FrameHead *>(frame)->f_lineno = line;
}

// The thread's handled exception, what sys.exc_info() reports: the exception
// value at the top of its exception stack (PyThreadState's exc_info; the type
// and traceback follow from the value). Reading and writing it directly costs
// no calls on the import path.
inline PyObject *&handled_exception_slot() noexcept {
  HOST_IS_BUILD_HOST();
  return PyThreadState_Get()->exc_info->exc_value;
}

// ---- the pending exception --------------------------------------------------
// 3.11 keeps it as the curexc_* triple of the thread state; from 3.12 on it is
// one normalised exception, current_exception. Every host function the module
// imports is one more symbol for the loader to bind at each import, so these
// one-line operations read and write the thread state directly.

struct PendingException {
#if HOST_ONLY_311
  PyObject *type = nullptr;  // each owned, or null
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
#else
  PyObject *value = nullptr;  // owned, or null
#endif
};

// Releases an exception taken out of the thread state.
inline void release_exception(PendingException &exception) noexcept {
#if HOST_ONLY_311
  Py_XDECREF(exception.type);
  Py_XDECREF(exception.traceback);
#endif
  Py_XDECREF(exception.value);
}

inline bool exception_pending() noexcept {  // PyErr_Occurred
  HOST_IS_BUILD_HOST();
#if HOST_ONLY_311
  return PyThreadState_Get()->curexc_type != nullptr;
#else
  return PyThreadState_Get()->current_exception != nullptr;
#endif
}

// Takes the pending exception out of the thread state (PyErr_Fetch).
inline PendingException take_pending_exception() noexcept {
  HOST_IS_BUILD_HOST();
  PyThreadState *thread = PyThreadState_Get();
#if HOST_ONLY_311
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
#if HOST_ONLY_311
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

// Makes `earlier` (its references handed over) the context of the pending
// exception, or pending itself when none is: the host's own chaining, which
// its _PyTraceback_Add uses when it cannot make its entry.
inline void chain_pending_exception(const PendingException &earlier) noexcept {
#if HOST_ONLY_311
  _PyErr_ChainExceptions(earlier.type, earlier.value, earlier.traceback);
#else
  _PyErr_ChainExceptions1(earlier.value);
#endif
}

// Sets the pending exception aside while host code that must not see one
// runs, and puts it back at the end of the scope, unless that code failed:
// its error then stands instead, alone (Replace) or with the set-aside
// exception as its context (Chain).
class PendingExceptionSetAside {
 public:
  enum OnFailure { Replace, Chain };
  explicit PendingExceptionSetAside(OnFailure on_failure) noexcept
      : pending_(take_pending_exception()), on_failure_(on_failure) {}
  PendingExceptionSetAside(const PendingExceptionSetAside &) = delete;
  PendingExceptionSetAside &operator=(const PendingExceptionSetAside &) = delete;
  ~PendingExceptionSetAside() {
    if (!exception_pending()) {
      restore_pending_exception(pending_);
    } else if (on_failure_ == Chain) {
      chain_pending_exception(pending_);
    } else {
      release_exception(pending_);  // the newer error stands alone
    }
  }

 private:
  PendingException pending_;
  OnFailure on_failure_;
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
#if HOST_ONLY_311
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

// Makes a caught exception pending again, with the traceback it was caught
// with (whatever code run since made of its __traceback__), taking over its
// references.
inline void raise_caught_exception(const CaughtException &caught) noexcept {
#if HOST_ONLY_311
  restore_pending_exception({caught.type, caught.value, caught.traceback});
#else
  // The pending exception carries its traceback: put the caught one back.
  // (Cannot fail: it is a traceback, or None.)
  PyException_SetTraceback(caught.value, caught.traceback ? caught.traceback : Py_None);
  Py_DECREF(caught.type);
  Py_XDECREF(caught.traceback);  // the exception carries it
  restore_pending_exception({caught.value});
#endif
}

// ---- knowing that a dict changed --------------------------------------------
// A look-up cache keeps the stamp a dict had when the cache was filled; while
// the dict's stamp is unchanged, so is the dict.

#if HOST_ONLY_311
// 3.11: PEP 509's dict version tag, a public field of the dict. Tags are
// unique across all dicts of the process and change with every insertion,
// replacement or deletion.
using DictStamp = uint64_t;

HOST_INLINE DictStamp dict_stamp(PyObject *dict) noexcept {
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
// Every dict carries its tag: these have nothing to do.
inline void watch_globals(PyObject *) noexcept {}
inline void watch_dict(PyObject *) noexcept {}
inline void forget_dict_stamps() noexcept {}
HOST_INLINE DictStamp dict_stamp_to_keep(PyObject *dict) noexcept { return dict_stamp(dict); }
#else
// 3.12 on: the tag is deprecated (and gone in 3.14); a dict watcher tells of
// every change of the dicts it watches, and one counter of those changes is
// the stamp of every watched dict. Stamps do not tell dicts apart: a cache
// that may see several dicts keeps the dict as well.
//
// The host has a few watcher slots for all extensions, and another party may
// clear the module's watcher, hand its id to another extension or unwatch a
// dict with it: from then on no change of that dict is told. So a dict's stamp
// is current only while the host's slot of the module's watcher id still holds
// the module's callback and the dict still carries the id's bit: two loads and
// compares on the hit path, where the host's own tables tell. Without a
// watcher, or once it is lost, every look-up searches, as the host's own
// access does.
using DictStamp = uint64_t;
// What dict_stamp reads while changes are not told: no cache keeps it (the
// counter never gets there), so no cache is current.
constexpr DictStamp untold_stamp = ~DictStamp{0};

// The module's watcher callback (host.cpp): any event of a watched dict (also
// its deallocation) makes every stamp stale.
int on_watched_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept;

#ifdef Py_GIL_DISABLED
// Free-threaded builds: watchers run in the threads that change dicts, all at
// once, and a lost watcher is found by any thread: the counter and the
// watcher's fields are atomic (each stands on its own: relaxed).
template <typename T>
struct Shared {
  T value;
  HOST_INLINE operator T() const noexcept { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
  HOST_INLINE Shared &operator=(T changed) noexcept {
    __atomic_store_n(&value, changed, __ATOMIC_RELAXED);
    return *this;
  }
};
struct DictChangeCounter {
  uint64_t count;
  HOST_INLINE void operator++(int) noexcept { _Py_atomic_add_uint64(&count, 1); }
  HOST_INLINE operator DictStamp() const noexcept { return _Py_atomic_load_uint64_relaxed(&count); }
};
#else
template <typename T>
using Shared = T;
using DictChangeCounter = DictStamp;
#endif
extern DictChangeCounter watched_dict_changes;  // starts at 1: stamp 0 is never current
extern Shared<int> dict_watcher_id;             // the module's watcher, or -1: none
// The host's slot of the module's watcher id (the interpreter's table of dict
// watchers, at HOST_DICT_WATCHERS_OFFSET, which the build reads from the host's
// internal headers), and that id's bit in a watched dict's tag. Without a
// watcher: a slot of the module's own that holds none, and no bit.
extern Shared<PyDict_WatchCallback *> dict_watcher_slot;
extern Shared<uint64_t> dict_watcher_bit;

// The watcher bits of a dict's tag (the low bits of ma_version_tag up to 3.13,
// of _ma_watcher_tag from 3.14).
HOST_INLINE uint64_t dict_watcher_tag(PyObject *dict) noexcept {
  auto *object = reinterpret_cast<PyDictObject *>(dict);
#if PY_VERSION_HEX >= 0x030E0000
  uint64_t *tag = &object->_ma_watcher_tag;
#else
  _Py_COMP_DIAG_PUSH
  _Py_COMP_DIAG_IGNORE_DEPR_DECLS
  uint64_t *tag = &object->ma_version_tag;
  _Py_COMP_DIAG_POP
#endif
  return __atomic_load_n(tag, __ATOMIC_RELAXED);  // free-threaded builds: PyDict_Watch writes it
}

// Whether every change of `dict` reaches the module's callback now.
HOST_INLINE bool dict_changes_told(PyObject *dict) noexcept {
  return (dict_watcher_tag(dict) & dict_watcher_bit) != 0 &&
         *static_cast<PyDict_WatchCallback *>(dict_watcher_slot) == on_watched_dict_event;
}

HOST_INLINE DictStamp dict_stamp(PyObject *dict) noexcept {
  return dict_changes_told(dict) ? static_cast<DictStamp>(watched_dict_changes) : untold_stamp;
}
// Watches the module's new globals, with the module's watcher if it is still
// the module's, else a new one if a slot is free. Raises nothing: without a
// slot nothing is watched.
void watch_globals(PyObject *globals) noexcept;
// Starts watching `dict` (nothing if it is watched already, or if there is no
// watcher). Raises nothing.
void watch_dict(PyObject *dict) noexcept;
// Makes every stamp a cache holds stale (for a cache whose dict is replaced).
// Only the module's own counter: safe before the version test.
inline void forget_dict_stamps() noexcept { watched_dict_changes++; }
// The stamp a cache keeps after searching `dict`: current until the dict's
// next change, and only while its changes are told (a dict not yet watched,
// or whose watcher is lost, has no current stamp: a change made while it was
// not told would not move the counter, and the cache borrows its value).
HOST_INLINE DictStamp dict_stamp_to_keep(PyObject *dict) noexcept {
  return dict_changes_told(dict) ? static_cast<DictStamp>(watched_dict_changes) : 0;
}
#endif

// ---- look-ups -----------------------------------------------------------------
// What a look-up found, as PyDict_GetItemRef's -1/0/1: the caller learns from
// the result alone whether an exception is pending (only with Error).
enum class Found : int { Error = -1, Absent = 0, Yes = 1 };

// A host function's "null, maybe with an exception" as a Found.
HOST_INLINE Found found_or_pending(const PyObject *value) noexcept {
  if (value != nullptr) return Found::Yes;
  return exception_pending() ? Found::Error : Found::Absent;
}

// The underscored host functions below are private: exported by every
// supported version, declared in its cpython/ headers.

// The value for `key` (an exact str with its hash computed) in `dict`, into
// *value (borrowed, or null): Error only when a key's comparison failed.
HOST_INLINE Found dict_get_known_hash(PyObject *dict, PyObject *key, PyObject **value) noexcept {
  *value = _PyDict_GetItem_KnownHash(dict, key, cached_hash(key));
  return found_or_pending(*value);
}

// The value for `key` (an exact str with its hash computed) in `dict`, into
// *value (a new reference, or null): Error only when a key's comparison
// failed. Free-threaded builds take the reference inside the host's look-up,
// which reads the dict without its lock, as the host's own LOAD_GLOBAL does:
// another thread may delete the key and free its value meanwhile.
inline Found dict_get_new_reference(PyObject *dict, PyObject *key, PyObject **value) noexcept {
#ifdef Py_GIL_DISABLED
  return static_cast<Found>(PyDict_GetItemRef(dict, key, value));
#else
  Found found = dict_get_known_hash(dict, key, value);
  Py_XINCREF(*value);
  return found;
#endif
}

// `name` on the type's MRO, without descriptors, into *value (a new
// reference, or null). Never Error: the host's look-up clears its own errors.
// Free-threaded builds take the reference inside the host's look-up: another
// thread may replace the attribute on the type and free it meanwhile.
inline Found type_lookup(PyTypeObject *type, PyObject *name, PyObject **value) noexcept {
#ifdef Py_GIL_DISABLED
  *value = _PyType_LookupRef(type, name);
#else
  *value = Py_XNewRef(_PyType_Lookup(type, name));
#endif
  return *value != nullptr ? Found::Yes : Found::Absent;
}

// `name` of `object` by its type's attribute look-up, into *value (a new
// reference, or null): a missing attribute (AttributeError) is Absent, with
// nothing pending. The generic look-up's suppressing form makes no
// AttributeError only to throw it away.
inline Found optional_attribute(PyObject *object, PyObject *name, PyObject **value) noexcept {
  getattrofunc getattro = Py_TYPE(object)->tp_getattro;
  if (getattro == PyObject_GenericGetAttr) {
    *value = _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
    return found_or_pending(*value);
  }
  *value = getattro ? getattro(object, name) : PyObject_GetAttr(object, name);
  if (*value == nullptr && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    clear_pending_exception();
  }
  return found_or_pending(*value);
}

// The module of that name in sys.modules, into *value (a new reference, or
// null): Absent when none is, Error when the search failed.
inline Found imported_module(PyObject *name, PyObject **value) noexcept {
  *value = PyImport_GetModule(name);
  return found_or_pending(*value);
}

// Readies a static type (PyType_Ready): 0, or -1 always with an exception.
// The host's type machinery (3.11's at least) can fail an allocation without
// setting one: that failure is reported as the MemoryError it is.
inline int ready_type(PyTypeObject *type) noexcept {
  if (PyType_Ready(type) == 0) return 0;
  if (!exception_pending()) PyErr_NoMemory();
  return -1;
}

// ---- code objects --------------------------------------------------------------
// The line table (co_linetable, Objects/locations.md), its format the same on
// 3.11 to 3.15: per entry a byte 0x80 | code << 3 | (units - 1) for up to
// eight code units, here code 13, a line without columns, then the line's
// distance from the previous entry's (the first's from co_firstlineno) as a
// signed varint: zigzag-coded, six bits a byte, 0x40 where more follow.

// A run of code units on one line.
struct LineSpan {
  int line;
  int units;
};

// The encoded table; a table that outgrows it fails to compile.
struct LineTable {
  char bytes[64];
  Py_ssize_t length;
};

// The line table of code whose units run in `spans`, starting at first_line.
template <size_t N>
constexpr LineTable host_line_table(int first_line, const LineSpan (&spans)[N]) noexcept {
  constexpr int no_columns = 13;
  LineTable table{};
  int previous = first_line;
  for (size_t s = 0; s < N; s++) {
    for (int left = spans[s].units; left > 0; left -= 8) {
      int units = left < 8 ? left : 8;
      table.bytes[table.length++] = static_cast<char>(0x80 | no_columns << 3 | (units - 1));
      int delta = spans[s].line - previous;
      previous = spans[s].line;
      unsigned zigzag = delta < 0 ? (static_cast<unsigned>(-delta) << 1) | 1
                                  : static_cast<unsigned>(delta) << 1;
      while (zigzag >= 0x40) {
        table.bytes[table.length++] = static_cast<char>(0x40 | (zigzag & 0x3f));
        zigzag >>= 6;
      }
      table.bytes[table.length++] = static_cast<char>(zigzag);
    }
  }
  return table;
}

// The code object's flags (co_flags), a field of the host's code struct.
inline int code_flags(PyObject *code) noexcept {
  return reinterpret_cast<PyCodeObject *>(code)->co_flags;
}

// The opcodes of the placeholder bytecode, numbered anew by most versions
// (Include/opcode.h; host.cpp, so that its macros stay there).
extern const int host_opcode_resume;
extern const int host_opcode_cache;
extern const int host_opcode_delete_fast;

// ---- other calls that differ by version -------------------------------------

// New code object (PyCode_NewWithPosOnlyArgs, named PyUnstable_ from 3.12).
inline PyCodeObject *new_code_object(int argcount, int posonlyargcount, int kwonlyargcount,
                                     int nlocals, int stacksize, int flags, PyObject *code,
                                     PyObject *consts, PyObject *names, PyObject *varnames,
                                     PyObject *freevars, PyObject *cellvars, PyObject *filename,
                                     PyObject *name, PyObject *qualname, int firstlineno,
                                     PyObject *linetable, PyObject *exceptiontable) noexcept {
#if HOST_ONLY_311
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
#if !HOST_FROM_315
static_assert(Py_mod_create == host_slot_create && Py_mod_exec == host_slot_exec,
              "the module slots keep their numbers up to 3.14");
#endif
#if !HOST_ONLY_311 && !HOST_FROM_315
static_assert(Py_mod_multiple_interpreters == host_slot_multiple_interpreters,
              "the module slots keep their numbers up to 3.14");
#endif

// The inline cache units after RESUME: one from 3.15 on (_PyOpcode_Caches).
constexpr int host_resume_cache_units = HOST_FROM_315 ? 1 : 0;

// PEP 810's lazy imports (3.15): a `lazy import` binds its name to a
// placeholder (PyLazyImport_Type), which the host's own look-ups resolve,
// rebinding the name to what it resolved to. Both names are exported by 3.15
// alone, so they are weak like the others; the header that declares them is
// internal. Only the look-ups' searching halves test for a placeholder.
#if HOST_FROM_315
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
#if HOST_ONLY_311
#define HOST_MODULE_SLOTS
inline void drop_slots_unknown_to_running_host(PyModuleDef_Slot *) noexcept {}
#else
#define HOST_MODULE_SLOTS \
  {host_slot_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED}, \
  HOST_FREE_THREADED_SLOTS
// 3.11 refuses a slot it does not know before anything of the module runs:
// an object loaded there ends its slots before that one, so that it still
// reaches the version test. (Runs in PyInit_version, before the test: it
// reads Py_Version and writes the module's own table only.)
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
#if HOST_ONLY_311
#define HOST_TYPE_TAIL
#elif PY_VERSION_HEX < 0x030D0000
#define HOST_TYPE_TAIL , /* .tp_watched = */ 0
#elif !HOST_FROM_315
#define HOST_TYPE_TAIL , /* .tp_watched = */ 0, /* .tp_versions_used = */ 0
#else
#define HOST_TYPE_TAIL \
  , /* .tp_watched = */ 0, /* .tp_versions_used = */ 0, /* ._tp_iteritem = */ nullptr
#endif

// ---- free-threaded builds (Py_GIL_DISABLED) ---------------------------------
// Without the GIL, threads run the module at once; what the GIL gives the
// other builds, these take from the host's own tools. The rest of the code is
// the same on both: every name below means what it must on each build (a
// lock is an empty guard with the GIL, an acquire load a plain load, taking a
// reference unless freed a Py_INCREF).
//
// - The look-up caches: a hit reads them without a lock and takes its
//   reference in the host's own lock-free way, checking the dict's stamp
//   before and after ("caches read without a lock" below). The caches borrow
//   their values on every build, and so keep nothing alive. Their writers,
//   the searches, and the code-object cache take one process-wide PyMutex
//   (CacheLock), held only to write a cache's fields or read the code-object
//   cache, never while host code runs.
// - A cache's stamp is read inside the dict's critical section (DictLock): the
//   dict's writers announce a change to the watcher and make it under that
//   lock, so no change is half made when the stamp is read.
// - The dict-change counter: atomics.
// - The function objects' settable and lazily made attributes, repr and
//   __reduce__: the object's critical section (ObjectLock), as the host's own
//   objects do; __dict__ is stored with a release store, since the host reads
//   that field without the lock.
// - The module state itself is written by module_exec alone, which the
//   import lock serialises, with release stores for the hits; the kept
//   module is claimed under CacheLock.
// - The kept messages and the one-module rule: compare-and-exchange.
// - The module says that it does not need the GIL (Py_mod_gil), or loading it
//   would turn the GIL back on for the whole process.

#ifdef Py_GIL_DISABLED
#define HOST_FREE_THREADED_SLOTS {Py_mod_gil, Py_MOD_GIL_NOT_USED},

extern PyMutex cache_mutex;

// Forgets the module's state block once it is freed: two threads creating the
// module at once must not free it twice. (3.13's module head, the only
// free-threaded host built for; Include/internal/pycore_moduleobject.h.)
struct ModuleHeadWithState {
  PyObject_HEAD
  PyObject *md_dict;
  PyModuleDef *md_def;
  void *md_state;
};
inline void module_state_block_forget(PyObject *module) noexcept {
  reinterpret_cast<ModuleHeadWithState *>(module)->md_state = nullptr;
}

// Holds the look-up caches' mutex for its scope.
class CacheLock {
 public:
  HOST_INLINE CacheLock() noexcept { PyMutex_Lock(&cache_mutex); }
  HOST_INLINE ~CacheLock() { PyMutex_Unlock(&cache_mutex); }
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;
};

// ---- caches read without a lock ------------------------------------------------
// A cache borrows its value: the dict it was found in holds it while the
// cache's stamp is current. A hit reads the cache's fields with acquire
// loads, checks the stamp against the dict's, takes its reference as the
// host's own lock-free dict and list reads take theirs (pycore_object.h's
// _Py_TryIncrefFast and _Py_TryIncRefShared), then checks the dict's stamp
// again: still the cache's, the dict held the value throughout, and the
// reference taken is the value's. Any failure sends the caller to the
// search; a hit writes nothing shared but the value's reference count.
//
// Why touching a value that may have been freed since the first check is
// safe in 3.13t: objects live in mimalloc's object heaps, whose pages go back
// to the system or to another block size only after every thread has passed
// a quiescent state (QSBR: _PyMem_mi_page_maybe_free), and a hit runs
// attached, so a block it saw alive stays an object block of that size.
// The allocator keeps a freed block's head (the heaps' debug_offset puts its
// free-list link after ob_type), whose shared count is then zero or
// merged-zero: no reference is taken on it. A block reused for another
// object may get one, and the second check, which fails then (the value's
// removal was told before it was freed), gives it back.
template <typename T>
HOST_INLINE T load_acquire(T const *field) noexcept {
  return __atomic_load_n(field, __ATOMIC_ACQUIRE);
}
template <typename T>
HOST_INLINE void store_release(T *field, T value) noexcept {
  __atomic_store_n(field, value, __ATOMIC_RELEASE);
}
template <typename T>
HOST_INLINE void store_relaxed(T *field, T value) noexcept {
  __atomic_store_n(field, value, __ATOMIC_RELAXED);
}
// Whether `field` still holds `seen`, read after the acquire loads before.
template <typename T>
HOST_INLINE bool still_holds(T const *field, T seen) noexcept {
  return load_acquire(field) == seen;
}
// Whether the dict's stamp is still `seen`, after a reference was taken.
HOST_INLINE bool dict_stamp_still(PyObject *dict, DictStamp seen) noexcept {
  return dict_stamp(dict) == seen;
}

// The debug builds' reference total, as the host's Py_INCREF keeps it.
HOST_INLINE void count_new_reference() noexcept {
#ifdef Py_REF_DEBUG
  _Py_INCREF_IncRefTotal();
#endif
}

// A new reference to `value`, a block that held a live object when the
// caller last checked, unless the object has been freed since: false then
// (its shared count is zero, or merged and zero). The host's own try-incref:
// immortal, owned by this thread (no other thread frees it unmerged), or a
// compare-and-exchange that never revives a zero count.
HOST_INLINE bool take_reference_unless_freed(PyObject *value) noexcept {
  uint32_t local = _Py_atomic_load_uint32_relaxed(&value->ob_ref_local);
  if (local + 1 == 0) return true;  // immortal
  if (_Py_IsOwnedByCurrentThread(value)) {
    _Py_atomic_store_uint32_relaxed(&value->ob_ref_local, local + 1);
    count_new_reference();
    return true;
  }
  Py_ssize_t shared = _Py_atomic_load_ssize_relaxed(&value->ob_ref_shared);
  do {
    if (shared == 0 || shared == _Py_REF_MERGED) return false;
  } while (!_Py_atomic_compare_exchange_ssize(&value->ob_ref_shared, &shared,
                                              shared + (1 << _Py_REF_SHARED_SHIFT)));
  count_new_reference();
  return true;
}
// A hit's hold on what it reads through (os, while its dict is read): another
// thread may release it meanwhile. False when it was freed.
HOST_INLINE bool hold_while_read(PyObject *value) noexcept {
  return take_reference_unless_freed(value);
}
HOST_INLINE void let_go_after_read(PyObject *value) noexcept { Py_DECREF(value); }

// What a cache's writer does to the value it stores, as the host's writers
// do to what lock-free readers may find (_PyObject_SetMaybeWeakref): a live
// object's shared count is then never zero, even while every reference to it
// is its owner's, so that take_reference_unless_freed refuses only a freed one.
inline void let_other_threads_take_references(PyObject *value) noexcept {
  if (_Py_IsImmortal(value)) return;
  Py_ssize_t shared = _Py_atomic_load_ssize_relaxed(&value->ob_ref_shared);
  do {
    if ((shared & _Py_REF_SHARED_FLAG_MASK) != 0) return;  // weakrefs, queued or merged
  } while (!_Py_atomic_compare_exchange_ssize(&value->ob_ref_shared, &shared,
                                              shared | _Py_REF_MAYBE_WEAKREF));
}

// The writes of a cache whose fields must be read from one write (two
// searches may keep one stamp for two dicts): odd while a writer, under
// CacheLock, is at work.
class CacheWrites {
 public:
  HOST_INLINE uint64_t before_reads() const noexcept { return load_acquire(&count_); }
  // Whether the fields read since before_reads gave `seen` are one write's.
  HOST_INLINE bool one_write_read(uint64_t seen) const noexcept {
    return (seen & 1) == 0 && __atomic_load_n(&count_, __ATOMIC_RELAXED) == seen;
  }
  // Around a writer's release stores of the fields.
  HOST_INLINE void begin() noexcept { store_relaxed(&count_, count_ + 1); }
  HOST_INLINE void end() noexcept { store_release(&count_, count_ + 1); }

 private:
  uint64_t count_;
};

// Holds an object's critical section for its scope.
class ObjectLock {
 public:
  explicit ObjectLock(PyObject *object) noexcept { PyCriticalSection_Begin(&section_, object); }
  ~ObjectLock() { PyCriticalSection_End(&section_); }
  ObjectLock(const ObjectLock &) = delete;
  ObjectLock &operator=(const ObjectLock &) = delete;

 private:
  PyCriticalSection section_;
};
using DictLock = ObjectLock;

// A message slot filled once: the kept object (borrowed, never released), or
// null while none is kept.
HOST_INLINE PyObject *kept_object(PyObject *const *slot) noexcept {
  return reinterpret_cast<PyObject *>(_Py_atomic_load_ptr_acquire(slot));
}
// Keeps `made` (a new reference) in the slot unless another thread kept one
// first; returns the kept object (borrowed).
inline PyObject *keep_object(PyObject **slot, PyObject *made) noexcept {
  void *expected = nullptr;
  if (_Py_atomic_compare_exchange_ptr(slot, &expected, made)) return made;
  Py_DECREF(made);
  return reinterpret_cast<PyObject *>(expected);
}

// Stores `value` in a field that the host reads without the object's lock
// (a function's __dict__, which its instance-attribute look-up reads): a
// release store, so that a reader sees the dict whole.
HOST_INLINE void store_for_unlocked_readers(PyObject **field, PyObject *value) noexcept {
  _Py_atomic_store_ptr_release(field, value);
}
// Sets *slot from `unset` to `value` unless another thread set it first;
// returns what it holds then.
inline int64_t keep_first_value(int64_t *slot, int64_t unset, int64_t value) noexcept {
  int64_t expected = unset;
  return _Py_atomic_compare_exchange_int64(slot, &expected, value) ? value : expected;
}

// Gives `function` (just made by this thread, tracked, not yet shared) the
// reference counting the host gives the functions a module defines
// (PyModule_AddFunctions): deferred, which 3.13 turns into immortality once a
// second thread has run, so that callers on many threads do not all write one
// shared count. (3.13's _PyObject_SetDeferredRefcount, which it does not export.)
void use_deferred_reference_count(PyObject *function) noexcept;

// Only free-threaded hosts export what a free-threaded object imports beyond
// the GIL builds' symbols (the release object's and the debug one's, whose
// Py_DECREF reports its caller's line); weak, so that the object still loads
// into any build with the GIL, release or debug, and can refuse that host
// (PyInit_version). So is _Py_MergeZeroLocalRefcount, which tells the kinds
// of host apart (running_host_is_free_threaded).
#pragma weak PyCriticalSection_Begin
#pragma weak PyCriticalSection_End
#pragma weak PyDict_GetItemRef
#pragma weak PyMutex_Lock
#pragma weak PyMutex_Unlock
#pragma weak _Py_DecRefShared
#pragma weak _Py_DecRefSharedDebug
#pragma weak _PyType_LookupRef
#else
#define HOST_FREE_THREADED_SLOTS

// With the GIL, one thread at a time writes a count.
HOST_INLINE void use_deferred_reference_count(PyObject *) noexcept {}

// With the GIL, every guard is empty: no other thread runs while the module
// does, unless it calls host code that may let the GIL go.
class CacheLock {
 public:
  HOST_INLINE CacheLock() noexcept {}
};
class ObjectLock {
 public:
  HOST_INLINE explicit ObjectLock(PyObject *) noexcept {}
};
using DictLock = ObjectLock;
// No other thread creates the module meanwhile.
inline void module_state_block_forget(PyObject *) noexcept {}

// Caches read without a lock: with the GIL no other thread writes between a
// hit's reads, so what it read once still holds, and nothing it reads
// through is freed meanwhile.
template <typename T>
HOST_INLINE T load_acquire(T const *field) noexcept { return *field; }
template <typename T>
HOST_INLINE void store_release(T *field, T value) noexcept { *field = value; }
template <typename T>
HOST_INLINE void store_relaxed(T *field, T value) noexcept { *field = value; }
template <typename T>
HOST_INLINE bool still_holds(T const *, T) noexcept { return true; }
HOST_INLINE bool dict_stamp_still(PyObject *, DictStamp) noexcept { return true; }
HOST_INLINE bool take_reference_unless_freed(PyObject *value) noexcept {
  Py_INCREF(value);
  return true;
}
HOST_INLINE bool hold_while_read(PyObject *) noexcept { return true; }  // the dict holds it
HOST_INLINE void let_go_after_read(PyObject *) noexcept {}
inline void let_other_threads_take_references(PyObject *) noexcept {}
class CacheWrites {
 public:
  HOST_INLINE uint64_t before_reads() const noexcept { return 0; }
  HOST_INLINE bool one_write_read(uint64_t) const noexcept { return true; }
  HOST_INLINE void begin() noexcept {}
  HOST_INLINE void end() noexcept {}
};

// Message slots, fields and the first interpreter: plain reads and writes.
HOST_INLINE PyObject *kept_object(PyObject *const *slot) noexcept { return *slot; }
inline PyObject *keep_object(PyObject **slot, PyObject *made) noexcept {
  *slot = made;
  return made;
}
HOST_INLINE void store_for_unlocked_readers(PyObject **field, PyObject *value) noexcept {
  *field = value;
}
inline int64_t keep_first_value(int64_t *slot, int64_t unset, int64_t value) noexcept {
  if (*slot == unset) *slot = value;
  return *slot;
}
#endif

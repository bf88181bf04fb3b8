// The process-wide module state.
#pragma once

#include "module/constants.h"
#include "support/errors.h"

// The function labels that traceback entries carry.
enum class Label : int { Init, Body, Function };

struct CodeObjectCacheEntry {
  PyObject *code_object;  // owned
  int code_line;
  Label label;
};

// Code objects of traceback entries, one per (line, label), sorted by that key.
// Grows only; lives until the process ends.
struct CodeObjectCache {
  int count;
  int max_count;
  CodeObjectCacheEntry *entries;  // PyMem_Malloc'd, or null
};

// Every mutable static of the module (this state, the constants, the look-up
// caches, the kept messages, the code-object cache) is read and written with
// the GIL held, which is what makes them safe without locks. Free-threaded
// builds guard the ones written after the import instead (host/host.h).
//
// Invariant: every PyObject field is null or a strong reference. Only
// module_exec writes them (the code-object cache excepted); a failed import
// leaves them for the next attempt to replace. Free-threaded builds: a call
// of a failed import's function may run while another thread imports again,
// so module_exec swaps the fields under CacheLock, and a call holds what it
// reads of them through hold_state_entry (a hit reads the globals without
// holding them: lookup/lookup.h).
struct ModuleState {
  PyObject *globals_dict;
  PyObject *builtins_module;
  PyObject *empty_tuple;
  PyObject *empty_bytes;
  PyObject *exit_args;  // (None, None, None)
  PyObject *function_code;
  PyObject *function_type;
  CodeObjectCache code_object_cache;
};

extern ModuleState module_state;

// A strong reference to a state field (module_exec swaps it, under CacheLock
// in free-threaded builds).
inline Ref hold_state_entry(PyObject *const &entry) noexcept {
  CacheLock lock;
  return Ref::borrow(entry);
}

// The built-in open, captured at initialisation; the with statement calls it.
extern PyObject *builtin_open;

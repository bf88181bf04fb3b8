// Module-level name look-up and traceback entries.
#pragma once

#include <stdint.h>

#include "state.h"

// One place in the code that reads a module-level name. Valid while the
// globals dict keeps the version tag it had after the last search.
struct GlobalLookupCache {
  uint64_t dict_version;       // 0: never searched (no dict carries tag 0)
  PyObject *dict_cached_value; // borrowed: the dict holds it while the tag stands
};

// The object bound to `name` in the module's globals, else among the
// built-ins: a new reference, or null with NameError (or the look-up's error).
PyObject *get_module_global(PyObject *name, GlobalLookupCache &site) noexcept;

// The built-in `name`: a new reference, or null with an exception pending.
PyObject *get_builtin(PyObject *name) noexcept;

// Appends an entry ("tav/version", label, py_line) to the pending exception's
// traceback. Reports nothing; see the .cpp for the rare ways it can fail.
void add_traceback_entry(Label label, int py_line) noexcept;

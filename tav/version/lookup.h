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

// One place in the code that reads an attribute of a module object: valid
// while that module's dict keeps the version tag it had after the last read.
struct ModuleAttributeCache {
  uint64_t dict_version;
  PyObject *value;  // borrowed: the module's dict holds it while the tag stands
};

// object.name, as the host's attribute access gives it: a new reference, or
// null with an exception pending. Cached while `object` is a plain module.
PyObject *get_module_attribute(PyObject *object, PyObject *name, ModuleAttributeCache &site) noexcept;

// The object bound to `name` in the module's globals, else among the
// built-ins: a new reference, or null with NameError (or the look-up's error).
PyObject *get_module_global(PyObject *name, GlobalLookupCache &site) noexcept;

// The built-in `name`: a new reference, or null with an exception pending.
PyObject *get_builtin(PyObject *name) noexcept;

// Appends an entry ("tav/version", label, py_line) to the pending exception's
// traceback. Reports nothing; see the .cpp for the rare ways it can fail.
void add_traceback_entry(Label label, int py_line) noexcept;

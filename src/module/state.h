// The process-wide module state and the table of the module's interned names.
#pragma once

#include "support/errors.h"
#include "support/ref.h"

// Every text the module hands to the host as an object. Identifiers and
// attribute names are interned and hashed once, so look-ups never hash.
enum Name : int {
  NAME_os,
  NAME_path,
  NAME_dirname,
  NAME_join,
  NAME_normpath,
  NAME_py_file_path,
  NAME_return,
  NAME_str,
  NAME_get_version_path,
  NAME_tav_version,
  NAME_version_file_name,
  NAME_file_label,
  NAME_subclass_note,
  NAME_empty,
  NAME___file__,
  NAME_version_file_path,
  NAME_f,
  NAME___version__,
  NAME___test__,
  NAME_open,
  NAME_r,
  NAME_readline,
  NAME___enter__,
  NAME___exit__,
  NAME_function_linetable,  // bytes: the line table of get_version_path's code
  NAME_COUNT
};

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

// Invariant: every PyObject field is null or a strong reference. Only
// module_exec writes them (the code-object cache excepted); a failed import
// leaves them for the next attempt to replace.
struct ModuleState {
  PyObject *globals_dict;
  PyObject *builtins_module;
  PyObject *empty_tuple;
  PyObject *empty_bytes;
  PyObject *exit_args;  // (None, None, None)
  PyObject *function_code;
  PyObject *name_table[NAME_COUNT];
  PyObject *function_type;
  CodeObjectCache code_object_cache;
};

extern ModuleState module_state;
// The built-in open, captured at initialisation; the with statement calls it.
extern PyObject *builtin_open;

// Borrowed: the table holds the reference for the life of the process.
inline PyObject *name(Name which) noexcept { return module_state.name_table[which]; }

// The module body's steps; each returns 0, or -1 with an exception pending.
int import_os() noexcept;                  // line 1
int define_get_version_path() noexcept;    // line 4
// Lines 8 to 10; on failure *failed_line is the line the import reports.
int load_version(int *failed_line) noexcept;
// New reference to get_version_path's code object, or null.
PyObject *make_function_code() noexcept;

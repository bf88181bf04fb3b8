// The module's constant objects: every text it hands to the host as an
// object, and the line table of get_version_path's code.
#pragma once

#include "support/ref.h"

// Identifiers and attribute names are interned and hashed once, so look-ups
// never hash.
enum Constant : int {
  CONST_os,
  CONST_path,
  CONST_dirname,
  CONST_join,
  CONST_normpath,
  CONST_py_file_path,
  CONST_return,
  CONST_str,
  CONST_get_version_path,
  CONST_tav_version,
  CONST_version_file_name,
  CONST_file_label,
  CONST_subclass_note,
  CONST_empty,
  CONST___file__,
  CONST_version_file_path,
  CONST_f,
  CONST___version__,
  CONST___test__,
  CONST_open,
  CONST_r,
  CONST_readline,
  CONST___enter__,
  CONST___exit__,
  CONST_function_linetable,  // bytes: the line table of get_version_path's code
  CONST_COUNT
};

// Made by the first import that gets that far and kept until the process
// ends: an entry is never replaced, so code that hands one to the host
// borrowed (which may run Python code, and so another import) can rely on it.
extern PyObject *constants[CONST_COUNT];

// Makes every entry still missing; 0, or -1 with an exception pending.
int constants_init() noexcept;

// Borrowed: see `constants`.
inline PyObject *constant(Constant which) noexcept { return constants[which]; }

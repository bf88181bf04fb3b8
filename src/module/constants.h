// The module's constant objects: every text it hands to the host as an
// object, and the line table of get_version_path's code.
#pragma once

#include "support/ref.h"

// Every constant: its name (CONST_name) and literal, in one table. Every str is
// interned and hashed once, so look-ups never hash, and, as the host's own
// constants, free-threaded hosts make it immortal: a str handed to the host at
// every call (the version file's name, to join) then has no reference count
// that every calling thread writes. `bytes` is a bytes object.
#define TAV_CONSTANTS(X)                                                                    \
  X(os, interned("os"))                                                                     \
  X(path, interned("path"))                                                                 \
  X(dirname, interned("dirname"))                                                           \
  X(join, interned("join"))                                                                 \
  X(normpath, interned("normpath"))                                                         \
  X(py_file_path, interned("py_file_path"))                                                 \
  X(return, interned("return"))                                                             \
  X(str, interned("str"))                                                                   \
  X(get_version_path, interned("get_version_path"))                                         \
  X(tav_version, interned("tav.version"))                                                   \
  X(version_file_name, interned("_version.txt"))                                            \
  X(file_label, interned("tav/version"))                                                    \
  X(subclass_note,                                                                          \
    interned("The argument check is stricter than PEP 484 asks: instances of subclasses "   \
             "of built-in types are refused. Passing such instances needs a build with "    \
             "argument typing from annotations switched off."))                             \
  X(empty, interned(""))                                                                    \
  X(__file__, interned("__file__"))                                                         \
  X(version_file_path, interned("version_file_path"))                                       \
  X(f, interned("f"))                                                                       \
  X(__version__, interned("__version__"))                                                   \
  X(__test__, interned("__test__"))                                                         \
  X(open, interned("open"))                                                                 \
  X(r, interned("r"))                                                                       \
  X(readline, interned("readline"))                                                         \
  X(__enter__, interned("__enter__"))                                                       \
  X(__exit__, interned("__exit__"))                                                         \
  /* the line table of get_version_path's code (module/body.h) */                           \
  X(function_linetable, bytes(function_line_table))

enum Constant : int {
#define TAV_CONSTANT_NAME(name, literal) CONST_##name,
  TAV_CONSTANTS(TAV_CONSTANT_NAME)
#undef TAV_CONSTANT_NAME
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

// The type of the module's function objects.
#pragma once

#include "support/errors.h"
#include "support/ref.h"

// Invariant: instances exist only through function_new, so every field below
// that is not marked "lazy" or "optional" is set, and stays set through a
// clear (the qualified name then is the empty str) until dealloc; "cleared"
// fields are null after a clear. Object fields are strong references; the
// allocator runs no constructors, so they stay raw pointers.
//
// The object fields, in layout order, with how the collector's traversal sees
// each (FIELD_VISITED or FIELD_UNSEEN) and what a clear does to it:
// FIELD_CLEARED releases it, FIELD_EMPTIED puts the empty str in its place (a
// getter still reads it), FIELD_KEPT leaves it to dealloc, FIELD_NOT_OWNED
// touches nothing (not a reference the function owns). Traversal, clear,
// dealloc and function_new follow this table; a stored attribute is a row
// here, its getter (and setter) and its getset entry in function_type.cpp.
#define TAV_FUNCTION_FIELDS(X)                                                        \
  X(qualname, FIELD_VISITED, FIELD_EMPTIED)                                           \
  X(module_name, FIELD_VISITED, FIELD_CLEARED) /* optional: deleting __module__ */    \
  X(globals, FIELD_VISITED, FIELD_CLEARED)                                            \
  X(code, FIELD_VISITED, FIELD_KEPT)           /* code objects take no part in cycles */ \
  X(annotations, FIELD_VISITED, FIELD_CLEARED) /* optional: del, remade on read */    \
  X(closure, FIELD_VISITED, FIELD_CLEARED)     /* optional */                         \
  X(defaults, FIELD_VISITED, FIELD_CLEARED)    /* optional */                         \
  X(kwdefaults, FIELD_VISITED, FIELD_CLEARED)  /* optional */                         \
  X(dict, FIELD_VISITED, FIELD_CLEARED)        /* lazy: the instance dict */          \
  X(weakrefs, FIELD_UNSEEN, FIELD_NOT_OWNED)   /* the host's weak reference list */   \
  X(name, FIELD_VISITED, FIELD_CLEARED)        /* lazy */                             \
  X(doc, FIELD_VISITED, FIELD_CLEARED)         /* lazy */                             \
  X(is_coroutine, FIELD_VISITED, FIELD_CLEARED) /* lazy */

struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // chosen from the method record's convention
  PyMethodDef *method;        // static: name, convention, documentation
#define TAV_FUNCTION_FIELD(name, visit, clear) PyObject *name;
  TAV_FUNCTION_FIELDS(TAV_FUNCTION_FIELD)
#undef TAV_FUNCTION_FIELD
};

// New reference to the process-wide function type, readied on first use.
PyObject *function_type_get() noexcept;

// New function object of type `type`, tracked by the collector; null with an
// exception on failure. Takes its own references to the objects passed.
PyObject *function_new(PyObject *type, PyMethodDef *method, PyObject *qualname,
                       PyObject *module_name, PyObject *globals, PyObject *code,
                       PyObject *annotations) noexcept;

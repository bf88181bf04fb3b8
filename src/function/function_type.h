// The type of the module's function objects.
#pragma once

#include "support/errors.h"
#include "support/ref.h"

// Invariant: instances exist only through function_new, so every field below
// that is not marked "lazy" or "optional" is set, and stays set through a
// clear (the qualified name then is the empty str) until dealloc; "cleared"
// fields are null after a clear. Object fields are strong references; the
// allocator runs no constructors, so they stay raw pointers.
struct FunctionObject {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // chosen from the method record's convention
  PyMethodDef *method;        // static: name, convention, documentation
  PyObject *qualname;
  PyObject *module_name;      // optional: deleting __module__ clears it
  PyObject *globals;          // cleared
  PyObject *code;
  PyObject *annotations;      // optional: cleared by del, remade on read
  PyObject *closure;          // optional
  PyObject *defaults;         // optional
  PyObject *kwdefaults;       // optional
  PyObject *dict;             // lazy: the instance dict
  PyObject *weakrefs;
  PyObject *name;             // lazy
  PyObject *doc;              // lazy
  PyObject *is_coroutine;     // lazy
};

// New reference to the process-wide function type, readied on first use.
PyObject *function_type_get() noexcept;

// New function object of type `type`, tracked by the collector; null with an
// exception on failure. Takes its own references to the objects passed.
PyObject *function_new(PyObject *type, PyMethodDef *method, PyObject *qualname,
                       PyObject *module_name, PyObject *globals, PyObject *code,
                       PyObject *annotations) noexcept;

// The type of the module's function objects.
//
// A value that the function makes when it is first read (its lazy fields:
// __name__, __doc__, __dict__, _is_coroutine; __annotations__ after a
// deletion) is kept in its field, so every later read gives that same object,
// as a Python function's attributes do (test_function_attributes.py,
// test_every_read_returns_the_kept_object).
#pragma once

#include "support/errors.h"
#include "support/ref.h"

// New reference to the process-wide function type, readied on first use.
PyObject *function_type_get() noexcept;

// New function object of type `type`, tracked by the collector; null with an
// exception on failure. Takes its own references to the objects passed.
PyObject *function_new(PyObject *type, PyMethodDef *method, PyObject *qualname,
                       PyObject *module_name, PyObject *globals, PyObject *code,
                       PyObject *annotations) noexcept;

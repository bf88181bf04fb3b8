// The type of the module's function objects.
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

// The formatter of every message the module raises. Every host function the
// module imports is one more symbol for the loader to bind at each import, so
// all messages go through this one.
#pragma once

#include "support/ref.h"

// A new str formatted as PyUnicode_FromFormat does, or null with an exception.
PyObject *format_text(const char *format, ...) noexcept;

// Raises `type` with a message formatted as PyUnicode_FromFormat does. A
// failure to format leaves its own error pending.
void raise_format(PyObject *type, const char *format, ...) noexcept;

inline void raise_message(PyObject *type, const char *message) noexcept {
  raise_format(type, "%s", message);
}

// Raises `type` with `message` through exported host functions only, for the
// refusals that run before the version test (raise_format clears the pending
// exception with the build host's layout). Nothing may be pending.
void refuse_any_host(PyObject *type, const char *message) noexcept;

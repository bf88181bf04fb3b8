// Message formatting for the exceptions the module raises.
#include "support/errors.h"

#include <stdarg.h>

PyObject *format_text(const char *format, ...) noexcept {
  va_list args;
  va_start(args, format);
  PyObject *text = PyUnicode_FromFormatV(format, args);
  va_end(args);
  return text;
}

void raise_format(PyObject *type, const char *format, ...) noexcept {
  // As the host does: formatting must not run with an exception pending.
  clear_pending_exception();
  va_list args;
  va_start(args, format);
  PyObject *message = PyUnicode_FromFormatV(format, args);
  va_end(args);
  if (message == nullptr) return;
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void refuse_any_host(PyObject *type, const char *message) noexcept {
  AnyHostRef text = AnyHostRef::steal(format_text("%s", message));
  if (text) PyErr_SetObject(type, text.get());
}

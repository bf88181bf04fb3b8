// The pending exception, and the formatter of every message the module raises.
//
// Every host function the module imports is one more symbol for the loader to
// bind at each import, so the one-line exception operations read and write
// 3.11's thread state directly, and all messages go through one formatter.
#pragma once

#include "support/ref.h"

// 3.11-only: the pending exception is the curexc_* triple of PyThreadState.
struct PendingException {
  PyObject *type = nullptr;  // each owned, or null
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
};

inline bool exception_pending() noexcept {  // PyErr_Occurred
  return PyThreadState_Get()->curexc_type != nullptr;
}

// Takes the pending exception out of the thread state (PyErr_Fetch).
inline PendingException take_pending_exception() noexcept {
  PyThreadState *thread = PyThreadState_Get();
  PendingException taken{thread->curexc_type, thread->curexc_value, thread->curexc_traceback};
  thread->curexc_type = thread->curexc_value = thread->curexc_traceback = nullptr;
  return taken;
}

// Makes `exception` pending, releasing what was (PyErr_Restore). Its
// traceback, if any, is one the host made: taken from the thread state.
inline void restore_pending_exception(const PendingException &exception) noexcept {
  PyThreadState *thread = PyThreadState_Get();
  PendingException old{thread->curexc_type, thread->curexc_value, thread->curexc_traceback};
  thread->curexc_type = exception.type;
  thread->curexc_value = exception.value;
  thread->curexc_traceback = exception.traceback;
  Py_XDECREF(old.type);
  Py_XDECREF(old.value);
  Py_XDECREF(old.traceback);
}

inline void clear_pending_exception() noexcept {  // PyErr_Clear
  restore_pending_exception(PendingException{});
}

// A new str formatted as PyUnicode_FromFormat does, or null with an exception.
PyObject *format_text(const char *format, ...) noexcept;

// Raises `type` with a message formatted as PyUnicode_FromFormat does. A
// failure to format leaves its own error pending.
void raise_format(PyObject *type, const char *format, ...) noexcept;

inline void raise_message(PyObject *type, const char *message) noexcept {
  raise_format(type, "%s", message);
}

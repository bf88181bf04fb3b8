// Owned object references: a move-only handle that releases on every exit.
#pragma once

#include "host/host.h"

// Forced inline: at -Os the compiler would otherwise call out for each of
// these one-liners on the call path.
#define REF_INLINE inline __attribute__((always_inline))

// Holds one strong reference, or none. Constructed only through steal() (take
// over a new reference) or borrow() (take a new one on a borrowed object), so
// every reference the code owns is visible where it is taken.
class Ref {
 public:
  Ref() noexcept = default;
  REF_INLINE static Ref steal(PyObject *object) noexcept { return Ref(object); }
  REF_INLINE static Ref borrow(PyObject *object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  REF_INLINE Ref(Ref &&other) noexcept : object_(other.release()) {}
  REF_INLINE Ref &operator=(Ref &&other) noexcept {
    PyObject *old = object_;
    object_ = other.release();
    Py_XDECREF(old);
    return *this;
  }
  REF_INLINE ~Ref() { Py_XDECREF(object_); }

  REF_INLINE PyObject *get() const noexcept { return object_; }
  // Hands the reference to the caller; the handle is empty afterwards.
  REF_INLINE PyObject *release() noexcept {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }
  // Releases the reference now, not at the end of the scope.
  REF_INLINE void reset() noexcept { Py_CLEAR(object_); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  REF_INLINE explicit Ref(PyObject *object) noexcept : object_(object) {}
  PyObject *object_ = nullptr;
};

// New tuple of new references to `items`, or null with an exception.
template <typename... Items>
PyObject *tuple_of(Items... items) noexcept {
  PyObject *values[] = {items...};
  PyObject *tuple = PyTuple_New(sizeof...(items));
  if (tuple == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(sizeof...(items)); i++) {
    PyTuple_SET_ITEM(tuple, i, Py_NewRef(values[i]));
  }
  return tuple;
}

// The function type: construction, collector support, descriptor binding,
// calls, repr, pickling, and the attribute tables.
#include "function_type.h"

#include "state.h"

#include <stddef.h>
#include <structmember.h>

namespace {

inline FunctionObject *as_function(PyObject *self) noexcept {
  return reinterpret_cast<FunctionObject *>(self);
}

PyObject *function_type_object = nullptr;  // made once, never released

// ---- construction -------------------------------------------------------

// The fast-call entry for METH_FASTCALL | METH_KEYWORDS records.
PyObject *function_vectorcall_fastcall_keywords(PyObject *self, PyObject *const *args,
                                                size_t nargsf, PyObject *kwnames) noexcept {
  auto meth = reinterpret_cast<_PyCFunctionFastWithKeywords>(
      reinterpret_cast<void (*)(void)>(as_function(self)->method->ml_meth));
  return meth(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// ---- collector support --------------------------------------------------

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
  FunctionObject *f = as_function(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->qualname);
  Py_VISIT(f->module_name);
  Py_VISIT(f->globals);
  Py_VISIT(f->code);
  Py_VISIT(f->annotations);
  Py_VISIT(f->closure);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->dict);
  Py_VISIT(f->name);
  Py_VISIT(f->doc);
  Py_VISIT(f->is_coroutine);
  return 0;
}

int function_clear(PyObject *self) noexcept {
  FunctionObject *f = as_function(self);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module_name);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->code);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->closure);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->name);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->is_coroutine);
  return 0;
}

void function_dealloc(PyObject *self) noexcept {
  PyTypeObject *type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type hold a reference to it
}

// ---- descriptor get -----------------------------------------------------

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
  if (obj == Py_None || obj == nullptr) {
    return Py_NewRef(self);
  }
  return PyMethod_New(self, obj);
}

// ---- calls --------------------------------------------------------------

// Releases the first `count` entries of a borrowed-then-owned vector.
void release_vector(PyObject **vector, Py_ssize_t count) noexcept {
  for (Py_ssize_t i = 0; i < count; i++) Py_DECREF(vector[i]);
  PyMem_Free(vector);
}

// The generic call slot: an argument tuple and a keyword dict become one
// vector plus a tuple of keyword names for the fast-call entry.
PyObject *function_call(PyObject *self, PyObject *args, PyObject *kwargs) noexcept {
  vectorcallfunc fast = as_function(self)->vectorcall;
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) {
    return fast(self, &PyTuple_GET_ITEM(args, 0), nargs, nullptr);
  }
  Py_ssize_t nkw = PyDict_GET_SIZE(kwargs);
  Ref kwnames = Ref::steal(PyTuple_New(nkw));
  if (!kwnames) return nullptr;
  auto **vector = static_cast<PyObject **>(PyMem_Malloc((nargs + nkw) * sizeof(PyObject *)));
  if (vector == nullptr) return PyErr_NoMemory();
  // The vector owns its items: a keyword comparison may run code that
  // changes the dict while the call is in progress.
  Py_ssize_t filled = 0;
  for (; filled < nargs; filled++) vector[filled] = Py_NewRef(PyTuple_GET_ITEM(args, filled));
  Py_ssize_t position = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise_message(PyExc_TypeError, "keywords must be strings");
      release_vector(vector, filled);
      return nullptr;
    }
    PyTuple_SET_ITEM(kwnames.get(), i++, Py_NewRef(key));
    vector[filled++] = Py_NewRef(value);
  }
  PyObject *result = fast(self, vector, nargs, kwnames.get());
  release_vector(vector, filled);
  return result;
}

// ---- repr and pickling --------------------------------------------------

PyObject *function_repr(PyObject *self) noexcept {
  return PyUnicode_FromFormat("<compiled_function %U at %p>", as_function(self)->qualname, self);
}

// Pickles by reference: the qualified name, found again in __module__.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

// ---- attributes ---------------------------------------------------------

PyObject *function_get_name(PyObject *self, void *) noexcept {
  FunctionObject *f = as_function(self);
  if (f->name == nullptr) {
    f->name = PyUnicode_InternFromString(f->method->ml_name);
    if (f->name == nullptr) return nullptr;
  }
  return Py_NewRef(f->name);
}

// Stores a str (or subclass) into *slot; refuses deletion and other types.
int set_string_attribute(PyObject **slot, PyObject *value, const char *message) noexcept {
  if (value == nullptr || !PyUnicode_Check(value)) {
    raise_message(PyExc_TypeError, message);
    return -1;
  }
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

int function_set_name(PyObject *self, PyObject *value, void *) noexcept {
  return set_string_attribute(&as_function(self)->name, value,
                              "__name__ must be set to a string object");
}

PyObject *function_get_qualname(PyObject *self, void *) noexcept {
  return Py_NewRef(as_function(self)->qualname);
}

int function_set_qualname(PyObject *self, PyObject *value, void *) noexcept {
  return set_string_attribute(&as_function(self)->qualname, value,
                              "__qualname__ must be set to a string object");
}

PyObject *function_get_doc(PyObject *self, void *) noexcept {
  FunctionObject *f = as_function(self);
  if (f->doc == nullptr) {
    f->doc = f->method->ml_doc ? PyUnicode_FromFormat("%s", f->method->ml_doc) : Py_NewRef(Py_None);
    if (f->doc == nullptr) return nullptr;
  }
  return Py_NewRef(f->doc);
}

int function_set_doc(PyObject *self, PyObject *value, void *) noexcept {
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}

PyObject *function_get_annotations(PyObject *self, void *) noexcept {
  FunctionObject *f = as_function(self);
  if (f->annotations == nullptr) {
    f->annotations = PyDict_New();
    if (f->annotations == nullptr) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

int function_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
  FunctionObject *f = as_function(self);
  if (value == nullptr || value == Py_None) {
    Py_CLEAR(f->annotations);
    return 0;
  }
  if (!PyDict_Check(value)) {
    raise_message(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(f->annotations, Py_NewRef(value));
  return 0;
}

// Defaults are kept for introspection but never used in binding, so every
// accepted store warns first; a warning turned error prevents the store.
int set_defaults_attribute(PyObject **slot, PyObject *value, int (*accepts)(PyObject *),
                           const char *type_message, const char *warning) noexcept {
  if (value == nullptr) value = Py_None;
  if (value != Py_None && !accepts(value)) {
    raise_message(PyExc_TypeError, type_message);
    return -1;
  }
  if (PyErr_WarnEx(PyExc_RuntimeWarning, warning, 1) < 0) return -1;
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

int accepts_tuple(PyObject *value) { return PyTuple_Check(value); }
int accepts_dict(PyObject *value) { return PyDict_Check(value); }

PyObject *none_if_absent(PyObject *value) noexcept { return Py_NewRef(value ? value : Py_None); }

PyObject *function_get_defaults(PyObject *self, void *) noexcept {
  return none_if_absent(as_function(self)->defaults);
}

int function_set_defaults(PyObject *self, PyObject *value, void *) noexcept {
  return set_defaults_attribute(
      &as_function(self)->defaults, value, accepts_tuple,
      "__defaults__ must be set to a tuple object",
      "changes to __defaults__ will not currently affect the values used in function calls");
}

PyObject *function_get_kwdefaults(PyObject *self, void *) noexcept {
  return none_if_absent(as_function(self)->kwdefaults);
}

int function_set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
  return set_defaults_attribute(
      &as_function(self)->kwdefaults, value, accepts_dict,
      "__kwdefaults__ must be set to a dict object",
      "changes to __kwdefaults__ will not currently affect the values used in function calls");
}

PyObject *function_get_globals(PyObject *self, void *) noexcept {
  return Py_NewRef(as_function(self)->globals);
}

PyObject *function_get_closure(PyObject *self, void *) noexcept {
  return none_if_absent(as_function(self)->closure);
}

PyObject *function_get_code(PyObject *self, void *) noexcept {
  return Py_NewRef(as_function(self)->code);
}

PyObject *function_get_is_coroutine(PyObject *self, void *) noexcept {
  FunctionObject *f = as_function(self);
  if (f->is_coroutine == nullptr) {
    int flags = reinterpret_cast<PyCodeObject *>(f->code)->co_flags;
    f->is_coroutine = Py_NewRef((flags & CO_COROUTINE) ? Py_True : Py_False);
  }
  return Py_NewRef(f->is_coroutine);
}

// ---- tables -------------------------------------------------------------

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"func_name", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"func_doc", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"func_defaults", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__globals__", function_get_globals, nullptr, nullptr, nullptr},
    {"func_globals", function_get_globals, nullptr, nullptr, nullptr},
    {"__closure__", function_get_closure, nullptr, nullptr, nullptr},
    {"func_closure", function_get_closure, nullptr, nullptr, nullptr},
    {"__code__", function_get_code, nullptr, nullptr, nullptr},
    {"func_code", function_get_code, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"func_dict", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", function_get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    // T_OBJECT: a deleted __module__ reads as None.
    {"__module__", T_OBJECT, offsetof(FunctionObject, module_name), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void *>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(function_clear)},
    {Py_tp_descr_get, reinterpret_cast<void *>(function_descr_get)},
    {Py_tp_call, reinterpret_cast<void *>(function_call)},
    {Py_tp_repr, reinterpret_cast<void *>(function_repr)},
    {Py_tp_methods, function_methods},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// No instance can be made from Python code, not even through a subclass:
// every slot above assumes the fields that function_new fills.
PyType_Spec function_spec = {
    /* .name = */ "tav.version.compiled_function",
    /* .basicsize = */ sizeof(FunctionObject),
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* .slots = */ function_slots,
};

// ---- the metaclass -------------------------------------------------------

// A heap type's own __module__ is read from its dict, where the function
// type keeps the member that serves its instances. The metaclass answers for
// the type instead: a str in the dict (a Python subclass), else the part of
// the dotted name before the last dot.
PyObject *metatype_get_module(PyObject *self, void *) noexcept {
  auto *type = reinterpret_cast<PyTypeObject *>(self);
  PyObject *stored = PyDict_GetItemWithError(type->tp_dict, name(NAME___module__));  // borrowed
  if (stored != nullptr && PyUnicode_Check(stored)) return Py_NewRef(stored);
  if (PyErr_Occurred()) return nullptr;
  const char *last_dot = nullptr;
  for (const char *c = type->tp_name; *c != '\0'; c++) {
    if (*c == '.') last_dot = c;
  }
  if (last_dot == nullptr) return PyUnicode_FromFormat("%s", "builtins");
  return PyUnicode_FromStringAndSize(type->tp_name, last_dot - type->tp_name);
}

PyGetSetDef metatype_getset[] = {
    {"__module__", metatype_get_module, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot metatype_slots[] = {
    {Py_tp_getset, metatype_getset},
    {0, nullptr},
};

// Instantiable, so that Python code can still subclass the function type.
PyType_Spec metatype_spec = {
    /* .name = */ "tav.version.compiled_function_type",
    /* .basicsize = */ 0,
    /* .itemsize = */ 0,
    /* .flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    /* .slots = */ metatype_slots,
};

// New reference to the function type, built on the metaclass. 3.11 has no
// call that creates a type from a spec with a given metaclass, so the type is
// made with `type` and then moved to the metaclass, which has its layout.
// 3.11's type creation can fail an allocation without setting an exception.
PyObject *raise_if_unset(PyObject *made) noexcept {
  if (made == nullptr && !PyErr_Occurred()) PyErr_NoMemory();
  return made;
}

PyObject *function_type_new() noexcept {
  Ref metatype = Ref::steal(raise_if_unset(
      PyType_FromSpecWithBases(&metatype_spec, reinterpret_cast<PyObject *>(&PyType_Type))));
  if (!metatype) return nullptr;
  PyObject *type = raise_if_unset(PyType_FromSpecWithBases(&function_spec, nullptr));
  if (type == nullptr) return nullptr;
  // The old metatype, `type`, is static: no reference to give back.
  Py_SET_TYPE(type, reinterpret_cast<PyTypeObject *>(metatype.release()));
  return type;
}

}  // namespace

PyObject *function_type_get() noexcept {
  if (function_type_object == nullptr) {
    function_type_object = function_type_new();
    if (function_type_object == nullptr) return nullptr;
  }
  return Py_NewRef(function_type_object);
}

PyObject *function_new(PyObject *type, PyMethodDef *method, PyObject *qualname,
                       PyObject *module_name, PyObject *globals, PyObject *code,
                       PyObject *annotations) noexcept {
  // The one convention the module's function uses, METH_FASTCALL | METH_KEYWORDS.
  assert(method->ml_flags == (METH_FASTCALL | METH_KEYWORDS));
  FunctionObject *f = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject *>(type));
  if (f == nullptr) return nullptr;
  f->vectorcall = function_vectorcall_fastcall_keywords;
  f->method = method;
  f->qualname = Py_NewRef(qualname);
  f->module_name = Py_NewRef(module_name);
  f->globals = Py_NewRef(globals);
  f->code = Py_NewRef(code);
  f->annotations = Py_XNewRef(annotations);
  f->closure = nullptr;
  f->defaults = nullptr;
  f->kwdefaults = nullptr;
  f->dict = nullptr;
  f->weakrefs = nullptr;
  f->name = nullptr;
  f->doc = nullptr;
  f->is_coroutine = nullptr;
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject *>(f);
}

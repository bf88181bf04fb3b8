// The function type: construction, collector support, descriptor binding,
// calls, repr, pickling, and the attribute tables.
#include "function/function_type.h"
#include "module/constants.h"

#include <stddef.h>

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
// here, its getter (and setter) and its getset entry below.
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

namespace {

inline FunctionObject *as_function(PyObject *self) noexcept {
  return reinterpret_cast<FunctionObject *>(self);
}

// ---- construction -------------------------------------------------------

// The fast-call entry for METH_FASTCALL | METH_KEYWORDS records.
PyObject *function_vectorcall_fastcall_keywords(PyObject *self, PyObject *const *args,
                                                size_t nargsf, PyObject *kwnames) noexcept {
  using FastCallWithKeywords = PyObject *(*)(PyObject *, PyObject *const *, Py_ssize_t, PyObject *);
  auto meth = reinterpret_cast<FastCallWithKeywords>(
      reinterpret_cast<void (*)(void)>(as_function(self)->method->ml_meth));
  return meth(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// ---- collector support --------------------------------------------------

// What traversal, clear and dealloc do with each field of the table
// (function_type.h), by its kinds.
#define FIELD_VISITED_ON_TRAVERSE(field) Py_VISIT(field);
#define FIELD_UNSEEN_ON_TRAVERSE(field)
#define FIELD_CLEARED_ON_CLEAR(field) Py_CLEAR(field);
#define FIELD_EMPTIED_ON_CLEAR(field) Py_SETREF(field, Py_NewRef(constant(CONST_empty)));
#define FIELD_KEPT_ON_CLEAR(field)
#define FIELD_NOT_OWNED_ON_CLEAR(field)
// After the clear: what it left.
#define FIELD_CLEARED_ON_DEALLOC(field)
#define FIELD_EMPTIED_ON_DEALLOC(field) Py_CLEAR(field);
#define FIELD_KEPT_ON_DEALLOC(field) Py_CLEAR(field);
#define FIELD_NOT_OWNED_ON_DEALLOC(field)

int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
  FunctionObject *f = as_function(self);
#define TAV_TRAVERSE_FIELD(name, visit, clear) visit##_ON_TRAVERSE(f->name)
  TAV_FUNCTION_FIELDS(TAV_TRAVERSE_FIELD)
#undef TAV_TRAVERSE_FIELD
  return 0;
}

// Breaks cycles, but leaves every field that a getter reads valid: a
// finalizer run by the clearing of a cycle may still read this function. The
// code object is kept and the qualified name, which may be a str subclass in
// a cycle, becomes the empty str.
int function_clear(PyObject *self) noexcept {
  FunctionObject *f = as_function(self);
#define TAV_CLEAR_FIELD(name, visit, clear) clear##_ON_CLEAR(f->name)
  TAV_FUNCTION_FIELDS(TAV_CLEAR_FIELD)
#undef TAV_CLEAR_FIELD
  return 0;
}

void function_dealloc(PyObject *self) noexcept {
  PyObject_GC_UnTrack(self);
  FunctionObject *f = as_function(self);
  if (f->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
#define TAV_DEALLOC_FIELD(name, visit, clear) clear##_ON_DEALLOC(f->name)
  TAV_FUNCTION_FIELDS(TAV_DEALLOC_FIELD)
#undef TAV_DEALLOC_FIELD
  Py_TYPE(self)->tp_free(self);  // a static type: instances hold no reference to it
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
// vector plus a tuple of keyword names for the fast-call entry. Written out
// rather than left to PyVectorcall_Call, whose unpacking differs between host
// versions: these steps are the module's own (every key checked before the
// function is entered, the values held while the call runs).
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

// Free-threaded builds: every read and store of a field that another thread
// may store or fill lazily runs under the function's critical section
// (ObjectLock, host/host.h; an empty guard with the GIL).
PyObject *function_repr(PyObject *self) noexcept {
  ObjectLock lock(self);
  return format_text("<compiled_function %U at %p>", as_function(self)->qualname, self);
}

// Pickles by reference: the qualified name, found again in __module__.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
  ObjectLock lock(self);
  return Py_NewRef(as_function(self)->qualname);
}

// ---- attributes ---------------------------------------------------------

PyObject *function_get_name(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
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
  ObjectLock lock(self);
  return set_string_attribute(&as_function(self)->name, value,
                              "__name__ must be set to a string object");
}

PyObject *function_get_qualname(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  return Py_NewRef(as_function(self)->qualname);
}

int function_set_qualname(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
  return set_string_attribute(&as_function(self)->qualname, value,
                              "__qualname__ must be set to a string object");
}

PyObject *function_get_doc(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  FunctionObject *f = as_function(self);
  if (f->doc == nullptr) {
    f->doc = f->method->ml_doc ? format_text("%s", f->method->ml_doc) : Py_NewRef(Py_None);
    if (f->doc == nullptr) return nullptr;
  }
  return Py_NewRef(f->doc);
}

int function_set_doc(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
  Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}

// A new reference to the dict in *slot, made empty on first read.
PyObject *dict_made_on_first_read(PyObject **slot) noexcept {
  if (*slot == nullptr) {
    store_for_unlocked_readers(slot, PyDict_New());  // as in function_set_dict
    if (*slot == nullptr) return nullptr;
  }
  return Py_NewRef(*slot);
}

PyObject *function_get_annotations(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  return dict_made_on_first_read(&as_function(self)->annotations);
}

int function_set_annotations(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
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
  // No category given: the host then warns with RuntimeWarning.
  if (PyErr_WarnEx(nullptr, warning, 1) < 0) return -1;
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

int accepts_tuple(PyObject *value) { return PyTuple_Check(value); }
int accepts_dict(PyObject *value) { return PyDict_Check(value); }

PyObject *none_if_absent(PyObject *value) noexcept { return Py_NewRef(value ? value : Py_None); }

PyObject *function_get_defaults(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  return none_if_absent(as_function(self)->defaults);
}

int function_set_defaults(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
  return set_defaults_attribute(
      &as_function(self)->defaults, value, accepts_tuple,
      "__defaults__ must be set to a tuple object",
      "changes to __defaults__ will not currently affect the values used in function calls");
}

PyObject *function_get_kwdefaults(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  return none_if_absent(as_function(self)->kwdefaults);
}

int function_set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
  return set_defaults_attribute(
      &as_function(self)->kwdefaults, value, accepts_dict,
      "__kwdefaults__ must be set to a dict object",
      "changes to __kwdefaults__ will not currently affect the values used in function calls");
}

// Any object, as the host's own functions take; deleted, it reads as None.
PyObject *function_get_module(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  return none_if_absent(as_function(self)->module_name);
}

int function_set_module(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
  Py_XSETREF(as_function(self)->module_name, Py_XNewRef(value));
  return 0;
}

PyObject *function_get_globals(PyObject *self, void *) noexcept {
  return none_if_absent(as_function(self)->globals);  // absent only once cleared
}

PyObject *function_get_closure(PyObject *self, void *) noexcept {
  return none_if_absent(as_function(self)->closure);
}

PyObject *function_get_code(PyObject *self, void *) noexcept {
  return Py_NewRef(as_function(self)->code);
}

PyObject *function_get_is_coroutine(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  FunctionObject *f = as_function(self);
  if (f->is_coroutine == nullptr) {
    f->is_coroutine = PyBool_FromLong(code_flags(f->code) & CO_COROUTINE);
  }
  return Py_NewRef(f->is_coroutine);
}

// The instance dict under the host's rules for __dict__ (those of
// PyObject_GenericGetDict and PyObject_GenericSetDict): made on first read.
PyObject *function_get_dict(PyObject *self, void *) noexcept {
  ObjectLock lock(self);
  return dict_made_on_first_read(&as_function(self)->dict);
}

int function_set_dict(PyObject *self, PyObject *value, void *) noexcept {
  ObjectLock lock(self);
  if (value == nullptr) {
    raise_message(PyExc_TypeError, "cannot delete __dict__");
    return -1;
  }
  if (!PyDict_Check(value)) {
    raise_format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                 Py_TYPE(value)->tp_name);
    return -1;
  }
  // The host reads the dict's field without the lock (instance attributes).
  PyObject *old = as_function(self)->dict;
  store_for_unlocked_readers(&as_function(self)->dict, Py_NewRef(value));
  Py_XDECREF(old);
  return 0;
}

// ---- tables -------------------------------------------------------------

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"func_name", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__doc__", function_get_doc, function_set_doc, nullptr, nullptr},
    {"__module__", function_get_module, function_set_module, nullptr, nullptr},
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
    {"__dict__", function_get_dict, function_set_dict, nullptr, nullptr},
    {"func_dict", function_get_dict, function_set_dict, nullptr, nullptr},
    {"_is_coroutine", function_get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A static type, like the host's own function type: its __module__ then comes
// from the dotted name (a heap type would read it from its dict, where the
// descriptor serving the instances' __module__ sits), and readying it reuses the
// host's start-up code instead of the heap-type machinery.
// No instance can be made from Python code, not even through a subclass:
// every slot above assumes the fields that function_new fills.
PyTypeObject function_type_object = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    /* .tp_name = */ "tav.version.compiled_function",
    /* .tp_basicsize = */ sizeof(FunctionObject),
    /* .tp_itemsize = */ 0,
    /* .tp_dealloc = */ function_dealloc,
    /* .tp_vectorcall_offset = */ offsetof(FunctionObject, vectorcall),
    /* .tp_getattr = */ nullptr,
    /* .tp_setattr = */ nullptr,
    /* .tp_as_async = */ nullptr,
    /* .tp_repr = */ function_repr,
    /* .tp_as_number = */ nullptr,
    /* .tp_as_sequence = */ nullptr,
    /* .tp_as_mapping = */ nullptr,
    /* .tp_hash = */ nullptr,
    /* .tp_call = */ function_call,
    /* .tp_str = */ nullptr,
    /* .tp_getattro = */ nullptr,
    /* .tp_setattro = */ nullptr,
    /* .tp_as_buffer = */ nullptr,
    /* .tp_flags = */ Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    /* .tp_doc = */ nullptr,
    /* .tp_traverse = */ function_traverse,
    /* .tp_clear = */ function_clear,
    /* .tp_richcompare = */ nullptr,
    /* .tp_weaklistoffset = */ offsetof(FunctionObject, weakrefs),
    /* .tp_iter = */ nullptr,
    /* .tp_iternext = */ nullptr,
    /* .tp_methods = */ function_methods,
    /* .tp_members = */ nullptr,
    /* .tp_getset = */ function_getset,
    /* .tp_base = */ nullptr,
    /* .tp_dict = */ nullptr,
    /* .tp_descr_get = */ function_descr_get,
    /* .tp_descr_set = */ nullptr,
    /* .tp_dictoffset = */ offsetof(FunctionObject, dict),
    /* .tp_init = */ nullptr,
    /* .tp_alloc = */ nullptr,
    /* .tp_new = */ nullptr,
    /* .tp_free = */ nullptr,  // readying inherits the collector's free
    /* .tp_is_gc = */ nullptr,
    /* .tp_bases = */ nullptr,
    /* .tp_mro = */ nullptr,
    /* .tp_cache = */ nullptr,
    /* .tp_subclasses = */ nullptr,
    /* .tp_weaklist = */ nullptr,
    /* .tp_del = */ nullptr,
    /* .tp_version_tag = */ 0,
    /* .tp_finalize = */ nullptr,
    /* .tp_vectorcall = */ nullptr HOST_TYPE_TAIL
};

}  // namespace

PyObject *function_type_get() noexcept {
  // Readied once; a failed attempt is tried again by the next import.
  if (ready_type(&function_type_object) < 0) return nullptr;
  return Py_NewRef(reinterpret_cast<PyObject *>(&function_type_object));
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
#define TAV_NULL_FIELD(name, visit, clear) f->name = nullptr;
  TAV_FUNCTION_FIELDS(TAV_NULL_FIELD)
#undef TAV_NULL_FIELD
  f->qualname = Py_NewRef(qualname);
  f->module_name = Py_NewRef(module_name);
  f->globals = Py_NewRef(globals);
  f->code = Py_NewRef(code);
  f->annotations = Py_XNewRef(annotations);
  PyObject_GC_Track(f);
  return reinterpret_cast<PyObject *>(f);
}

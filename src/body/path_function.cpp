// get_version_path: its argument binding, type test and body, the import of
// os, its code object and its definition (the lines are in module/body.h).
#include "body/path_function.h"
#include "function/function_type.h"
#include "lookup/lookup.h"
#include "module/body.h"
#include "module/state.h"

namespace {

constexpr const char *function_name = "get_version_path";

// ---- argument binding ---------------------------------------------------

// The parameter names in order, closed by an empty entry. Positions matter:
// the first n are filled by n positional arguments, the rest by keyword.
PyObject **const parameter_names[] = {&constants[CONST_py_file_path], nullptr};
constexpr Py_ssize_t parameter_count = 1;

// A failing call is often repeated: the usual counts' messages are formatted
// once and kept (the exception carries the same text either way).
constexpr Py_ssize_t kept_count_messages = 4;
PyObject *count_messages[kept_count_messages];

int raise_count(Py_ssize_t given) noexcept {
  constexpr const char *format = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
  if (given >= kept_count_messages) {
    raise_format(PyExc_TypeError, format, function_name, "exactly", parameter_count, "", given);
    return -1;
  }
  // Threads may format the same message at once: the first one kept serves.
  PyObject **slot = &count_messages[given];
  PyObject *message = kept_object(slot);
  if (message == nullptr) {
    PyObject *made = format_text(format, function_name, "exactly", parameter_count, "", given);
    if (made == nullptr) return -1;
    message = keep_object(slot, made);
  }
  PyErr_SetObject(PyExc_TypeError, message);
  return -1;
}

int raise_unexpected(PyObject *keyword) noexcept {
  raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
               function_name, keyword);
  return -1;
}

int raise_multiple(PyObject *keyword) noexcept {
  raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
               function_name, keyword);
  return -1;
}

// Equality of two exact str objects without a comparison call; `hash` is the
// keyword's, the parameter name's was computed when the table was made.
bool str_equal(PyObject *parameter, PyObject *keyword, Py_hash_t hash) noexcept {
  if (cached_hash(parameter) != hash) return false;
  Py_ssize_t length = PyUnicode_GET_LENGTH(parameter);
  if (PyUnicode_GET_LENGTH(keyword) != length) return false;
  int kind = PyUnicode_KIND(parameter);
  if (PyUnicode_KIND(keyword) != kind) return false;
  // A loop, not memcmp: one imported symbol fewer for names this short.
  auto *a = static_cast<const unsigned char *>(PyUnicode_DATA(parameter));
  auto *b = static_cast<const unsigned char *>(PyUnicode_DATA(keyword));
  for (Py_ssize_t i = 0; i < length * kind; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Finds `keyword` among the parameter names [first, last): by the fast str
// comparison when `hash` is given, else by rich comparison (hash -1).
Found find_parameter(PyObject *keyword, Py_hash_t hash, Py_ssize_t first, Py_ssize_t last,
                     Py_ssize_t *index) noexcept {
  for (Py_ssize_t i = first; i < last; i++) {
    PyObject *parameter = *parameter_names[i];
    int equal;
    if (hash != -1) {
      equal = str_equal(parameter, keyword, hash);
    } else {
      equal = PyObject_RichCompareBool(parameter, keyword, Py_EQ);
      if (equal < 0) return Found::Error;
    }
    if (equal) {
      *index = i;
      return Found::Yes;
    }
  }
  return Found::Absent;
}

// Puts one keyword argument in its place in `values` (new reference), or fails
// with the message that the keyword calls for.
int bind_keyword(PyObject *keyword, PyObject *value, Py_ssize_t nargs, PyObject **values) noexcept {
  Py_ssize_t index = -1;
  // Names in the caller's source are interned, so identity normally decides.
  for (Py_ssize_t i = nargs; i < parameter_count; i++) {
    if (*parameter_names[i] == keyword) index = i;
  }
  if (index < 0) {
    Py_hash_t hash = -1;
    if (PyUnicode_CheckExact(keyword)) {
      hash = PyObject_Hash(keyword);
      if (hash == -1) return -1;
    } else if (!PyUnicode_Check(keyword)) {
      raise_format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
      return -1;
    }
    Found found = find_parameter(keyword, hash, nargs, parameter_count, &index);
    if (found == Found::Error) return -1;
    if (found == Found::Absent) {
      found = find_parameter(keyword, hash, 0, nargs, &index);
      if (found == Found::Error) return -1;
      return found == Found::Yes ? raise_multiple(keyword) : raise_unexpected(keyword);
    }
  }
  // A native caller may repeat a name; refuse rather than overwrite.
  if (values[index] != nullptr) return raise_multiple(keyword);
  values[index] = Py_NewRef(value);
  return 0;
}

// Fills `values` with new references from the call's arguments; on failure
// releases what it took and leaves a TypeError (or the comparison's error).
int bind_arguments(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                   PyObject **values) noexcept {
  Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  if (nkw == 0) {
    if (nargs != parameter_count) return raise_count(nargs);
    values[0] = Py_NewRef(args[0]);
    return 0;
  }
  if (nargs > parameter_count) return raise_count(nargs);
  for (Py_ssize_t i = 0; i < nargs; i++) values[i] = Py_NewRef(args[i]);
  for (Py_ssize_t k = 0; k < nkw; k++) {
    if (bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, values) < 0) {
      for (Py_ssize_t i = 0; i < parameter_count; i++) Py_CLEAR(values[i]);
      return -1;
    }
  }
  return 0;
}

// ---- type test ----------------------------------------------------------

// Whether str is in the type's method resolution order. Not the subclass
// flag: a metaclass's mro() may leave str out of a str subclass's order.
bool str_in_mro(PyTypeObject *type) noexcept {
  PyObject *mro = type->tp_mro;  // a tuple once the type is ready
  if (mro == nullptr) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
    if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject *>(&PyUnicode_Type)) return true;
  }
  return false;
}

void raise_argument_type(PyObject *value) noexcept {
  PyTypeObject *type = Py_TYPE(value);
  bool subclass = str_in_mro(type);
  raise_format(PyExc_TypeError,
               "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%U",
               "py_file_path", PyUnicode_Type.tp_name, type->tp_name, subclass ? ". " : "",
               constant(subclass ? CONST_subclass_note : CONST_empty));
}

// ---- body ---------------------------------------------------------------

// One place in the body that reads os.path.
struct OsPathCache {
  GlobalLookupCache os;
  ModuleAttributeCache path;
};

// In the order the body reads them.
OsPathCache os_for_normpath;
OsPathCache os_for_join;
OsPathCache os_for_dirname;

// os.path as `cache` last read it, while both its caches hold: a new
// reference, or null. Inlined: a read that hits costs only its comparisons.
// os is held while its dict is read where another thread may release it
// meanwhile (host/host.h); with the GIL the globals hold it.
HOST_INLINE PyObject *take_cached_os_path(const OsPathCache &cache) noexcept {
  PyObject *os;
  if (read_cached_module_global<hold_while_read>(cache.os, &os) != CacheRead::Value) {
    return nullptr;
  }
  PyObject *path = take_cached_module_attribute(os, cache.path);
  let_go_after_read(os);
  return path;
}

// New reference to os.path, read through `cache`.
PyObject *os_path(OsPathCache &cache) noexcept {
  Ref os = Ref::steal(get_module_global(constant(CONST_os), cache.os));
  if (!os) return nullptr;
  return get_module_attribute(os.get(), constant(CONST_path), cache.path);
}

// normpath(join(dirname(py_file_path), "_version.txt")): a new reference to a
// str or None, or null with an exception pending.
PyObject *version_path_of(PyObject *py_file_path) noexcept {
  // All three os.path objects are fetched before any call runs host code.
  // When the first read's caches hold, the other two reads would find the
  // same objects (no code runs in between), so its one reference serves all.
  Ref path_for_normpath, path_for_join, path_for_dirname;
  PyObject *for_normpath = take_cached_os_path(os_for_normpath);
  PyObject *for_join = for_normpath, *for_dirname = for_normpath;
  if (for_normpath != nullptr) {
    path_for_normpath = Ref::steal(for_normpath);
  } else {
    path_for_normpath = Ref::steal(os_path(os_for_normpath));
    if (!path_for_normpath) return nullptr;
    path_for_join = Ref::steal(os_path(os_for_join));
    if (!path_for_join) return nullptr;
    path_for_dirname = Ref::steal(os_path(os_for_dirname));
    if (!path_for_dirname) return nullptr;
    for_normpath = path_for_normpath.get();
    for_join = path_for_join.get();
    for_dirname = path_for_dirname.get();
  }

  PyObject *dirname_args[] = {for_dirname, py_file_path};
  Ref directory = Ref::steal(PyObject_VectorcallMethod(constant(CONST_dirname), dirname_args, 2, nullptr));
  path_for_dirname.reset();
  if (!directory) return nullptr;

  PyObject *join_args[] = {for_join, directory.get(), constant(CONST_version_file_name)};
  Ref joined = Ref::steal(PyObject_VectorcallMethod(constant(CONST_join), join_args, 3, nullptr));
  path_for_join.reset();
  directory.reset();
  if (!joined) return nullptr;

  PyObject *normpath_args[] = {for_normpath, joined.get()};
  Ref result = Ref::steal(PyObject_VectorcallMethod(constant(CONST_normpath), normpath_args, 2, nullptr));
  if (!result) return nullptr;
  if (result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
    raise_format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(result.get())->tp_name);
    return nullptr;
  }
  return result.release();
}

// The fast-call entry of get_version_path.
PyObject *get_version_path(PyObject *, PyObject *const *args, Py_ssize_t nargs,
                           PyObject *kwnames) noexcept {
  PyObject *values[parameter_count] = {nullptr};
  if (bind_arguments(args, nargs, kwnames, values) < 0) {
    add_traceback_entry(Label::Function, line_def);
    return nullptr;
  }
  Ref py_file_path = Ref::steal(values[0]);
  if (!PyUnicode_CheckExact(py_file_path.get())) {
    raise_argument_type(py_file_path.get());  // deliberately no traceback entry
    return nullptr;
  }
  PyObject *result = version_path_of(py_file_path.get());
  if (result == nullptr) add_traceback_entry(Label::Function, line_return);
  return result;
}

PyMethodDef get_version_path_method = {
    "get_version_path",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(get_version_path)),
    METH_FASTCALL | METH_KEYWORDS,
    "get_version_path(str py_file_path: str) -> str",
};

// The code object's placeholder bytecode: 18 code units (3 on the def line,
// 15 on the return line) that never run as the function's body, but may when
// someone builds a Python function from the code object. So they are a valid
// sequence that pushes nothing (the stack size is 0) and always raises:
// RESUME (with its inline cache unit from 3.15 on), then DELETE_FAST of the
// parameter, whose second run raises UnboundLocalError. That second run is
// the third unit up to 3.14, on the def line; from 3.15 on, RESUME's cache
// unit moves it to the fourth, which the line table puts on the return line:
// the error is then reported where a function's body fails, and the line
// table stays the same on every version.
constexpr Py_ssize_t code_units = 18;

// What follows runs once per import: cold, so built for size as the rest of
// what runs rarely.

// New bytes object holding the placeholder bytecode, or null.
[[gnu::cold]] PyObject *make_placeholder_bytecode() noexcept {
  Ref bytecode = Ref::steal(PyBytes_FromStringAndSize(nullptr, code_units * 2));
  if (!bytecode) return nullptr;
  // Each unit is an opcode byte, then its argument byte.
  char *unit = PyBytes_AS_STRING(bytecode.get());
  for (Py_ssize_t i = 0; i < code_units; i++, unit += 2) {
    int opcode = i == 0 ? host_opcode_resume
                 : i <= host_resume_cache_units ? host_opcode_cache : host_opcode_delete_fast;
    unit[0] = static_cast<char>(opcode);
    unit[1] = 0;  // RESUME at the start of a function; DELETE_FAST of local 0
  }
  return bytecode.release();
}

}  // namespace

[[gnu::cold]] PyObject *make_function_code() noexcept {
  Ref bytecode = Ref::steal(make_placeholder_bytecode());
  if (!bytecode) return nullptr;
  Ref varnames = Ref::steal(tuple_of(constant(CONST_py_file_path)));
  if (!varnames) return nullptr;
  Ref filename = Ref::borrow(constant(CONST_file_label));
  PyObject *empty = module_state.empty_tuple;
  return reinterpret_cast<PyObject *>(new_code_object(
      /* argcount */ 1, /* posonlyargcount */ 0, /* kwonlyargcount */ 0, /* nlocals */ 1,
      /* stacksize */ 0, /* flags */ CO_OPTIMIZED | CO_NEWLOCALS, bytecode.get(),
      /* consts */ empty, /* names */ empty, varnames.get(), /* freevars */ empty,
      /* cellvars */ empty, filename.get(), constant(CONST_get_version_path),
      constant(CONST_get_version_path), /* firstlineno */ line_def, constant(CONST_function_linetable),
      module_state.empty_bytes));
}

[[gnu::cold]] int import_os() noexcept {
  PyObject *imported;
  Found found = imported_module(constant(CONST_os), &imported);
  if (found == Found::Error) return -1;
  Ref os = Ref::steal(imported);
  if (found == Found::Absent) {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return -1;
    // The host's import function itself, not the replaceable builtins one.
    os = Ref::steal(PyImport_ImportModuleLevelObject(constant(CONST_os), module_state.globals_dict,
                                                     locals.get(), nullptr, 0));
    if (!os) return -1;
  }
  return PyDict_SetItem(module_state.globals_dict, constant(CONST_os), os.get());
}

[[gnu::cold]] int define_get_version_path() noexcept {
  Ref annotations = Ref::steal(PyDict_New());
  if (!annotations) return -1;
  if (PyDict_SetItem(annotations.get(), constant(CONST_py_file_path), constant(CONST_str)) < 0) return -1;
  if (PyDict_SetItem(annotations.get(), constant(CONST_return), constant(CONST_str)) < 0) return -1;
  Ref function = Ref::steal(function_new(
      module_state.function_type, &get_version_path_method, constant(CONST_get_version_path),
      constant(CONST_tav_version), module_state.globals_dict, module_state.function_code,
      annotations.get()));
  if (!function) return -1;
  use_deferred_reference_count(function.get());
  // From here the module dict alone holds the function.
  return PyDict_SetItem(module_state.globals_dict, constant(CONST_get_version_path), function.get());
}

// Version loading at import: the module body's last two statements, the
// version file's path and the with statement that reads it (module/body.h).
#include "body/load_version.h"
#include "lookup/lookup.h"
#include "module/body.h"
#include "module/state.h"

namespace {

GlobalLookupCache cache_get_version_path;
GlobalLookupCache cache_file;
GlobalLookupCache cache_version_file_path;
GlobalLookupCache cache_f;

// `name` looked up on the type of `object` and bound to it, as the with
// statement does: a new reference, or null with AttributeError(name).
PyObject *special_method(PyObject *object, PyObject *name) noexcept {
  PyObject *found;
  if (type_lookup(Py_TYPE(object), name, &found) == Found::Absent) {
    PyErr_SetObject(PyExc_AttributeError, name);
    return nullptr;
  }
  // Held while it is bound: binding may run code that replaces it on the type.
  Ref attribute = Ref::steal(found);
  descrgetfunc get = Py_TYPE(found)->tp_descr_get;
  if (get == nullptr) return attribute.release();
  return get(found, object, reinterpret_cast<PyObject *>(Py_TYPE(object)));
}

// Makes `exception` (a reference handed over, or null) the thread's handled
// exception; the one standing there is released.
void replace_handled_exception(PyObject *exception) noexcept {
  PyObject *&slot = handled_exception_slot();
  PyObject *standing = slot;
  slot = exception;
  Py_XDECREF(standing);
}

// Saves the thread's handled exception (the top of its exception stack, see
// handled_exception_slot) and puts it back when the with statement ends, on
// every way out, as the host's with statement does.
class HandledExceptionRestorer {
 public:
  HandledExceptionRestorer() noexcept : saved_(Py_XNewRef(handled_exception_slot())) {}
  HandledExceptionRestorer(const HandledExceptionRestorer &) = delete;
  HandledExceptionRestorer &operator=(const HandledExceptionRestorer &) = delete;
  ~HandledExceptionRestorer() { replace_handled_exception(saved_); }

 private:
  PyObject *saved_;  // owned, or null when nothing was handled
};

// Line 8: binds version_file_path. Returns 0 or -1.
int bind_version_file_path() noexcept {
  Ref function = Ref::steal(get_module_global(constant(CONST_get_version_path), cache_get_version_path));
  if (!function) return -1;
  Ref file = Ref::steal(get_module_global(constant(CONST___file__), cache_file));
  if (!file) return -1;
  PyObject *args[] = {file.get()};
  Ref path = Ref::steal(PyObject_Vectorcall(function.get(), args, 1, nullptr));
  if (!path) return -1;
  return PyDict_SetItem(module_state.globals_dict, constant(CONST_version_file_path), path.get());
}

// The with block's body: binds f (line 9) and __version__ (line 10). Returns 0,
// or -1 with *line set to the failing line.
int run_body(PyObject *entered, int *line) noexcept {
  PyObject *globals = module_state.globals_dict;
  *line = line_with;
  if (PyDict_SetItem(globals, constant(CONST_f), entered) < 0) return -1;
  *line = line_readline;
  Ref f = Ref::steal(get_module_global(constant(CONST_f), cache_f));
  if (!f) return -1;
  Ref readline = Ref::steal(PyObject_GetAttr(f.get(), constant(CONST_readline)));
  if (!readline) return -1;
  Ref first_line = Ref::steal(PyObject_Vectorcall(readline.get(), nullptr, 0, nullptr));
  if (!first_line) return -1;
  return PyDict_SetItem(globals, constant(CONST___version__), first_line.get());
}

// The body failed at `line`: hands its exception to __exit__ as the with
// statement does. Returns 0 when __exit__ swallows it, else -1 with the
// exception to report pending. The caller puts the handled exception back.
int leave_with_exception(PyObject *exit, int line) noexcept {
  add_traceback_entry(Label::Body, line);
  CaughtException caught;
  if (catch_pending_exception(&caught) < 0) return -1;
  Ref exc_type = Ref::steal(caught.type), exc = Ref::steal(caught.value);
  Ref exc_traceback = Ref::steal(caught.traceback);
  // While __exit__ runs, the host reports the in-flight exception as handled.
  replace_handled_exception(Py_XNewRef(exc.get()));
  Ref args = Ref::steal(tuple_of(exc_type.get(), exc.get(),
                                 exc_traceback ? exc_traceback.get() : Py_None));
  if (!args) return -1;
  Ref result = Ref::steal(PyObject_Vectorcall(exit, &PyTuple_GET_ITEM(args.get(), 0), 3, nullptr));
  // (The host's truth test answers True, False and None without a call.)
  int suppress = result ? PyObject_IsTrue(result.get()) : -1;
  result.reset();
  if (suppress < 0) return -1;
  if (suppress) return 0;
  raise_caught_exception({exc_type.release(), exc.release(), exc_traceback.release()});
  return -1;
}

// Line 9 onwards: the with statement. Returns 0 or -1.
int read_version_file() noexcept {
  Ref path = Ref::steal(get_module_global(constant(CONST_version_file_path), cache_version_file_path));
  if (!path) return -1;
  PyObject *open_args[] = {path.get(), constant(CONST_r)};
  Ref file = Ref::steal(PyObject_Vectorcall(builtin_open, open_args, 2, nullptr));
  path.reset();
  if (!file) return -1;
  Ref exit = Ref::steal(special_method(file.get(), constant(CONST___exit__)));
  if (!exit) return -1;
  Ref enter = Ref::steal(special_method(file.get(), constant(CONST___enter__)));
  if (!enter) return -1;
  Ref entered = Ref::steal(PyObject_Vectorcall(enter.get(), nullptr, 0, nullptr));
  enter.reset();
  if (!entered) return -1;
  file.reset();  // the bound __exit__ keeps the file alive from here

  HandledExceptionRestorer restorer;
  int line = 0;
  int status = run_body(entered.get(), &line);
  entered.reset();
  if (status < 0) return leave_with_exception(exit.get(), line);
  PyObject *const *none_triple = &PyTuple_GET_ITEM(module_state.exit_args, 0);
  Ref result = Ref::steal(PyObject_Vectorcall(exit.get(), none_triple, 3, nullptr));
  return result ? 0 : -1;
}

}  // namespace

int load_version(int *failed_line) noexcept {
  *failed_line = line_version_path;
  if (bind_version_file_path() < 0) return -1;
  *failed_line = line_with;
  return read_version_file();
}

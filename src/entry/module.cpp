// The module definition: PyInit_version, creation, initialisation, and the
// process-wide state they fill.
#include "body/load_version.h"
#include "body/path_function.h"
#include "function/function_type.h"
#include "lookup/lookup.h"
#include "module/body.h"
#include "module/constants.h"
#include "module/state.h"

namespace {

// The module being initialised or already initialised; null otherwise.
PyObject *held_module = nullptr;
// The interpreter that first created the module; -1 until one did.
int64_t main_interpreter_id = -1;

// ---- helpers of module_exec --------------------------------------------

// Puts `object` in a state entry; returns what it held. Free-threaded
// builds: under the lock that calls read the entries under (hold_state_entry)
// and that the look-up caches are written under, and with a release store
// for the hits, which read the globals without it.
PyObject *state_swap(PyObject **entry, PyObject *object) noexcept {
  CacheLock lock;
  PyObject *old = *entry;
  store_release(entry, object);
  return old;
}

// Replaces a state entry with a new reference; -1 when `made` is null.
int state_set(PyObject **entry, PyObject *made) noexcept {
  if (made == nullptr) return -1;
  Py_XDECREF(state_swap(entry, made));
  return 0;
}

// state_set before the version test (host.h): takes a new reference to
// `borrowed`; -1 when it is null.
int state_set_any_host(PyObject **entry, PyObject *borrowed) noexcept {
  if (borrowed == nullptr) return -1;
  Py_IncRef(borrowed);
  Py_DecRef(state_swap(entry, borrowed));
  return 0;
}

#define TEXT_OF(token) #token
#define TEXT_OF_VALUE(macro) TEXT_OF(macro)

// "compile time Python version %d.%d of module '%.100s' %s runtime version
// %d.%d" up to the runtime numbers, filled in at compile time (formatting it
// at run time would import one more host function).
constexpr char version_warning_head[] =
    "compile time Python version " TEXT_OF_VALUE(PY_MAJOR_VERSION) "." TEXT_OF_VALUE(
        PY_MINOR_VERSION) " of module 'tav.version' does not match runtime version ";

// Writes the decimal digits of `number` (0 to 255) at `out`; returns the end.
char *write_number(char *out, int number) noexcept {
  if (number >= 100) *out++ = static_cast<char>('0' + number / 100);
  if (number >= 10) *out++ = static_cast<char>('0' + number / 10 % 10);
  *out++ = static_cast<char>('0' + number % 10);
  return out;
}

// Issues the version warning with the running interpreter's numbers.
int warn_version_mismatch(int major, int minor) noexcept {
  char message[sizeof version_warning_head + 8];
  char *end = message;
  for (const char *c = version_warning_head; *c != '\0'; c++) *end++ = *c;
  end = write_number(end, major);
  *end++ = '.';
  end = write_number(end, minor);
  *end = '\0';
  return PyErr_WarnEx(nullptr, message, 1);
}

// The refusals of a host the module is not built for, each formatted with the
// build's major and minor numbers, then the running host's (a message that
// names the version once takes the first two).
constexpr char other_version_refused[] =
    "module 'tav.version' is built for Python %d.%d and cannot be loaded into Python %d.%d";
constexpr char gil_host_refused[] =
    "module 'tav.version' is built for free-threaded Python %d.%d and cannot be loaded into a "
    "build of it with the GIL";
constexpr char free_threaded_host_refused[] =
    "module 'tav.version' is built for Python %d.%d with the GIL and cannot be loaded into "
    "free-threaded Python %d.%d";

// Refuses the running host with one of those: the version warning first
// where its minor version differs, then ImportError. Like everything before
// the version test, it uses only what any host offers (host.h). Returns -1.
int refuse_host(const char *refusal) noexcept {
  int major = running_major(), minor = running_minor();
  if (!running_host_is_build_host() && warn_version_mismatch(major, minor) < 0) return -1;
  AnyHostRef message = AnyHostRef::steal(
      format_text(refusal, PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor));
  // No exception is pending here, and none may be cleared: the pending
  // exception's layout is the build version's.
  if (message) PyErr_SetObject(PyExc_ImportError, message.get());
  return -1;
}

// Warns when the running interpreter is not the version the module is built
// for, then refuses it: the module reads that version's internal layouts.
int check_runtime_version() noexcept {
  if (running_host_is_build_host()) return 0;
  return refuse_host(other_version_refused);
}

// Enters the module in sys.modules under its full name, unless that key is
// taken; the body's nested imports then find it.
int register_in_sys_modules(PyObject *module) noexcept {
  PyObject *modules = PyImport_GetModuleDict();  // borrowed
  if (modules == nullptr) return -1;
  PyObject *key = constant(CONST_tav_version);
  PyObject *existing;
  Found found = dict_get_known_hash(modules, key, &existing);
  if (found != Found::Absent) return found == Found::Yes ? 0 : -1;
  return PyDict_SetItem(modules, constant(CONST_tav_version), module);
}

// The steps up to the version test and the test itself. They run under
// whatever host loaded the object: only what host.h offers for that.
int state_init_up_to_version_test(PyObject *module) noexcept {
  if (state_set_any_host(&module_state.globals_dict, PyModule_GetDict(module)) < 0) return -1;
  forget_dict_stamps();  // the look-up caches' stamps were of the previous globals
  PyObject *builtins = PyImport_AddModule("builtins");  // borrowed
  if (state_set_any_host(&module_state.builtins_module, builtins) < 0) return -1;
  AnyHostRef builtins_name = AnyHostRef::steal(PyUnicode_InternFromString("__builtins__"));
  if (!builtins_name) return -1;
  if (PyDict_SetItem(module_state.globals_dict, builtins_name.get(), module_state.builtins_module) < 0) {
    return -1;
  }
  return check_runtime_version();
}

// The state that precedes the constants. No traceback entry can be made
// for a failure here.
int state_init(PyObject *module) noexcept {
  if (state_init_up_to_version_test(module) < 0) return -1;
  // From here on the host is the one the module is built for.
  watch_globals(module_state.globals_dict);
  if (state_set(&module_state.empty_tuple, PyTuple_New(0)) < 0) return -1;
  if (state_set(&module_state.empty_bytes, PyBytes_FromStringAndSize("", 0)) < 0) return -1;
  return constants_init();
}

// The objects the body needs; failures are reported with line_import_os.
int state_init_objects(PyObject *module) noexcept {
  if (state_set(&module_state.function_type, function_type_get()) < 0) return -1;
  if (register_in_sys_modules(module) < 0) return -1;
  if (state_set(&builtin_open, get_builtin(constant(CONST_open))) < 0) return -1;
  if (state_set(&module_state.exit_args, tuple_of(Py_None, Py_None, Py_None)) < 0) return -1;
  return state_set(&module_state.function_code, make_function_code());
}

int bind_test_dict() noexcept {
  Ref test = Ref::steal(PyDict_New());
  if (!test) return -1;
  return PyDict_SetItem(module_state.globals_dict, constant(CONST___test__), test.get());
}

// Everything after the re-initialisation test, in order. On failure *line is
// the line to report, or 0 when the constants were not ready yet.
int module_init(PyObject *module, int *line) noexcept {
  *line = 0;
  if (state_init(module) < 0) return -1;
  *line = line_import_os;
  if (state_init_objects(module) < 0) return -1;
  if (import_os() < 0) return -1;
  *line = line_def;
  if (define_get_version_path() < 0) return -1;
  if (load_version(line) < 0) return -1;
  *line = line_import_os;  // the body's last step is reported with its first
  return bind_test_dict();
}

// ---- the module definition's slots ---------------------------------------------

// spec.<attribute>: a new reference, or null with the look-up's exception.
// (Creation runs before the constants exist.)
PyObject *spec_attribute(PyObject *spec, const char *attribute) noexcept {
  AnyHostRef attribute_name = AnyHostRef::steal(PyUnicode_InternFromString(attribute));
  if (!attribute_name) return nullptr;
  return PyObject_GetAttr(spec, attribute_name.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef *) noexcept {
  // Creation runs before the version test: only what any host offers (host.h).
  int64_t id = current_interpreter_id();
  if (id == -1) return nullptr;
  // Threads may create the module at once: the first interpreter stands.
  if (keep_first_value(&main_interpreter_id, -1, id) != id) {
    refuse_any_host(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one "
                    "interpreter per process.");
    return nullptr;
  }
  // The host overwrites the state pointer of the module that creation
  // returns and allocates a new one; without this the held module's previous
  // (empty) state block would leak on every re-import. The held module is
  // read and its block freed under the lock that module_exec releases it
  // under, so that no other thread frees that block as well.
  {
    CacheLock lock;
    PyObject *held = held_module;
    if (held != nullptr) {
      PyMem_Free(PyModule_GetState(held));
      module_state_block_forget(held);
      Py_IncRef(held);
      return held;
    }
  }

  AnyHostRef module_name = AnyHostRef::steal(spec_attribute(spec, "name"));
  if (!module_name) return nullptr;
  AnyHostRef module = AnyHostRef::steal(PyModule_NewObject(module_name.get()));
  module_name.reset();
  if (!module) return nullptr;
  PyObject *dict = PyModule_GetDict(module.get());  // borrowed
  if (dict == nullptr) return nullptr;

  struct Copy {
    const char *from;
    const char *to;
    bool store_none;
  };
  static const Copy copies[] = {
      {"loader", "__loader__", true},
      {"origin", "__file__", true},
      {"parent", "__package__", true},
      {"submodule_search_locations", "__path__", false},
  };
  for (const Copy &copy : copies) {
    AnyHostRef value = AnyHostRef::steal(spec_attribute(spec, copy.from));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      continue;
    }
    if (value.get() == Py_None && !copy.store_none) continue;
    AnyHostRef key = AnyHostRef::steal(PyUnicode_InternFromString(copy.to));
    if (!key || PyDict_SetItem(dict, key.get(), value.get()) < 0) return nullptr;
  }
  return module.release();
}

// Runs before the version test, and after it under the build host only where
// a step reports a line (module_init's *line is 0 until the test passed).
int module_exec(PyObject *module) noexcept {
  // Threads may run this at once: one of them claims the module.
  PyObject *standing;
  {
    CacheLock lock;
    standing = held_module;
    if (standing == nullptr) {
      Py_IncRef(module);
      held_module = module;
    }
  }
  if (standing != nullptr) {
    if (standing == module) return 0;
    refuse_any_host(PyExc_RuntimeError,
                    "Module 'version' has already been imported. Re-initialisation is not "
                    "supported.");
    return -1;
  }
  int line = 0;
  if (module_init(module, &line) == 0) return 0;
  if (line != 0 && module_state.globals_dict != nullptr) {
    add_traceback_entry(Label::Init, line);
  }
  // Under the lock the module is claimed under; the caller holds the module,
  // so the release frees nothing while the lock is held.
  CacheLock lock;
  any_host_set(&held_module, nullptr);
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {host_slot_create, reinterpret_cast<void *>(module_create)},
    {host_slot_exec, reinterpret_cast<void *>(module_exec)},
    HOST_MODULE_SLOTS
    {0, nullptr},
};

PyModuleDef module_def = {
    /* .m_base = */ PyModuleDef_HEAD_INIT,
    /* .m_name = */ "version",
    /* .m_doc = */ nullptr,
    /* .m_size = */ 0,
    /* .m_methods = */ nullptr,
    /* .m_slots = */ module_slots,
    /* .m_traverse = */ nullptr,
    /* .m_clear = */ nullptr,
    /* .m_free = */ nullptr,
};

// The refusal of a host that lays every object out otherwise than the build
// host (free-threaded, or with the GIL), or null. Such a host is refused in
// PyInit_version, before it reads the module definition's object head with
// its own layout and before the module touches an object (only the host's
// calls make and release them).
const char *layout_refusal() noexcept {
  if (built_free_threaded) {
    // Under another version, free-threaded or not, the version refusal: a
    // free-threaded build of another version lays objects out otherwise too.
    if (!running_host_is_build_host()) return other_version_refused;
    return running_host_is_free_threaded() ? nullptr : gil_host_refused;
  }
  return running_host_is_free_threaded() ? free_threaded_host_refused : nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_version() {
  if (const char *refusal = layout_refusal()) {
    refuse_host(refusal);
    return nullptr;
  }
  drop_slots_unknown_to_running_host(module_slots);
  return PyModuleDef_Init(&module_def);
}

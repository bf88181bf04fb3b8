// The version and build kind of the headers this was compiled against, for
// scripts/hosts-check to compare with the interpreter that loads it.
#include <Python.h>
#include <frameobject.h>

#ifdef Py_DEBUG
static const int built_debug = 1;
#else
static const int built_debug = 0;
#endif

static PyModuleDef probe_module = {PyModuleDef_HEAD_INIT, "probe", nullptr, -1, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit_probe() {
  PyObject *module = PyModule_Create(&probe_module);
  if (module && (PyModule_AddStringConstant(module, "built_for", PY_VERSION) < 0 ||
                 PyModule_AddIntConstant(module, "built_debug", built_debug) < 0)) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

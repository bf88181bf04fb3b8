/* The call floor: get_version_path's three os.path calls and nothing else.
 *
 * os.path and the interned names are held in statics filled once at import;
 * the function takes its one argument through METH_O and does no look-ups,
 * no binding and no checks.  What a full implementation spends above this is
 * the price of its argument handling and name resolution.
 *
 * get_version_path_by_keyword(py_file_path=p) is the same for a keyword
 * call (METH_FASTCALL | METH_KEYWORDS): it checks only that one argument came,
 * and takes it whatever its name.  Keyword calls are measured against it, so
 * that what the host spends on any keyword call (CALL_KW and the names tuple)
 * falls on both sides.
 *
 * get_version_path_reading_path(p) is the same with `os` held instead and
 * os.path read afresh before each of the three calls, as a module that
 * resolves os.path at every call must: it shows what that reading costs.
 *
 * collect(fn) only calls fn(): the benchmark runs callgrind with
 * --toggle-collect on it, so instructions are counted inside it alone. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

static PyObject *os_module;
static PyObject *os_path;
static PyObject *name_path;
static PyObject *name_dirname;
static PyObject *name_join;
static PyObject *name_normpath;
static PyObject *version_txt;

/* os.path.normpath(os.path.join(os.path.dirname(p), "_version.txt")); new reference. */
static PyObject *
get_version_path(PyObject *self, PyObject *p)
{
    (void)self;
    /* Slot 0 stays free so that the receiver slot may be reused by the callee. */
    PyObject *args[4] = {NULL, os_path, p, NULL};
    const size_t nargsf = PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject *d = PyObject_VectorcallMethod(name_dirname, args + 1, 2 | nargsf, NULL);
    if (d == NULL)
        return NULL;
    args[0] = NULL; args[1] = os_path; args[2] = d; args[3] = version_txt;
    PyObject *j = PyObject_VectorcallMethod(name_join, args + 1, 3 | nargsf, NULL);
    Py_DECREF(d);
    if (j == NULL)
        return NULL;
    args[0] = NULL; args[1] = os_path; args[2] = j;
    PyObject *r = PyObject_VectorcallMethod(name_normpath, args + 1, 2 | nargsf, NULL);
    Py_DECREF(j);
    return r;
}

/* get_version_path for a call with its one argument by keyword; new reference. */
static PyObject *
get_version_path_by_keyword(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                            PyObject *kwnames)
{
    if (nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0) != 1) {
        PyErr_SetString(PyExc_TypeError, "one argument");
        return NULL;
    }
    return get_version_path(self, args[0]);
}

/* get_version_path behind a callable type of its own with vectorcall, as the
 * module's function is: the host reaches it by its generic call path for
 * such types, not by the one for built-in functions. */
typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} floor_callable;

static PyObject *
floor_callable_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return get_version_path_by_keyword(self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

static PyTypeObject floor_callable_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "call_floor.callable",
    .tp_basicsize = sizeof(floor_callable),
    .tp_vectorcall_offset = offsetof(floor_callable, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
};

/* The same three calls, each on os.path read afresh; new reference. */
static PyObject *
get_version_path_reading_path(PyObject *self, PyObject *p)
{
    (void)self;
    PyObject *a = PyObject_GetAttr(os_module, name_path);
    if (a == NULL)
        return NULL;
    PyObject *b = PyObject_GetAttr(os_module, name_path);
    if (b == NULL) {
        Py_DECREF(a);
        return NULL;
    }
    PyObject *c = PyObject_GetAttr(os_module, name_path);
    if (c == NULL) {
        Py_DECREF(a);
        Py_DECREF(b);
        return NULL;
    }
    PyObject *args[4] = {NULL, c, p, NULL};
    const size_t nargsf = PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject *d = PyObject_VectorcallMethod(name_dirname, args + 1, 2 | nargsf, NULL);
    Py_DECREF(c);
    PyObject *j = NULL;
    if (d != NULL) {
        args[0] = NULL; args[1] = b; args[2] = d; args[3] = version_txt;
        j = PyObject_VectorcallMethod(name_join, args + 1, 3 | nargsf, NULL);
        Py_DECREF(d);
    }
    Py_DECREF(b);
    PyObject *r = NULL;
    if (j != NULL) {
        args[0] = NULL; args[1] = a; args[2] = j;
        r = PyObject_VectorcallMethod(name_normpath, args + 1, 2 | nargsf, NULL);
        Py_DECREF(j);
    }
    Py_DECREF(a);
    return r;
}

/* Calls fn() and returns its result; the region that callgrind counts. */
__attribute__((noinline)) static PyObject *
tav_bench_collect(PyObject *self, PyObject *fn)
{
    (void)self;
    return PyObject_CallNoArgs(fn);
}

static PyMethodDef call_floor_methods[] = {
    {"get_version_path", get_version_path, METH_O, NULL},
    {"get_version_path_by_keyword", (PyCFunction)(void (*)(void))get_version_path_by_keyword,
     METH_FASTCALL | METH_KEYWORDS, NULL},
    {"get_version_path_reading_path", get_version_path_reading_path, METH_O, NULL},
    {"collect", tav_bench_collect, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef call_floor_module = {
    PyModuleDef_HEAD_INIT, "call_floor", NULL, -1, call_floor_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_call_floor(void)
{
    os_module = PyImport_ImportModule("os");
    if (os_module == NULL)
        return NULL;
    os_path = PyObject_GetAttrString(os_module, "path");
    name_path = PyUnicode_InternFromString("path");
    name_dirname = PyUnicode_InternFromString("dirname");
    name_join = PyUnicode_InternFromString("join");
    name_normpath = PyUnicode_InternFromString("normpath");
    version_txt = PyUnicode_InternFromString("_version.txt");
    if (!os_path || !name_path || !name_dirname || !name_join || !name_normpath || !version_txt)
        return NULL;
    if (PyType_Ready(&floor_callable_type) < 0)
        return NULL;
    floor_callable *callable = PyObject_New(floor_callable, &floor_callable_type);
    if (callable == NULL)
        return NULL;
    callable->vectorcall = floor_callable_call;
    PyObject *module = PyModule_Create(&call_floor_module);
    if (module == NULL || PyModule_AddObject(module, "get_version_path_vectorcall",
                                             (PyObject *)callable) < 0) {
        Py_DECREF(callable);
        Py_XDECREF(module);
        return NULL;
    }
#ifdef Py_GIL_DISABLED
    /* Runs without the GIL, as the module does: else a free-threaded host
     * turns the GIL back on at this import, and every figure is taken with it. */
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return NULL;
    }
#endif
    return module;
}

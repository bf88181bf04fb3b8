/* The import floor: a module that only sets __version__ to the first line of
 * the _version.txt beside its own file.
 *
 * Built in several variants.  By default it reads through the host's built-in
 * open in mode "r", as tav.version does (same decoding, newline translation
 * and errors).  With IMPORT_FLOOR_STDIO it reads with C stdio and decodes
 * UTF-8 itself, the cheapest read there is; it is shown for reference only,
 * since it does not give the host's text-mode results (no newline
 * translation, no locale).
 *
 * With IMPORT_FLOOR_SYMBOLS it also holds the address of every host symbol
 * that the module under test imports (a generated table): the loader must
 * bind each one when the object is loaded, and this variant shows what that
 * costs on its own.
 *
 * With IMPORT_FLOOR_REQUIRED it also takes, as plainly as the host allows,
 * the steps that tav.version takes at every import and that any module doing
 * its work must take: the version file's path comes from os.path (dirname,
 * join, normpath called through PyObject_VectorcallMethod), and a function
 * type with the module's attribute tables (function_tables.h, generated from
 * the module's C++ by bench/function_tables.py) and its kinds of slots
 * (call, method binding, repr; garbage-collected, weakly referenceable) is
 * readied, with one instance, its annotations and a code object.  It also
 * takes the module-level steps of the body: creation copies the import spec's
 * loader, origin, parent and search locations into the new module; the
 * built-ins module is bound as __builtins__, the module entered in
 * sys.modules when it is not there, os imported and bound, the version file
 * opened, entered and exited as a with statement does, binding
 * version_file_path and f, and an empty __test__ bound.  The import target
 * is the module's import over this variant: what the module's own way of
 * taking these steps adds.
 *
 * Public C API only, except the code-object constructor, whose name changes
 * with the host version (see floor_code_new). */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#ifdef IMPORT_FLOOR_REQUIRED
#include <structmember.h>
#include "function_tables.h"
#endif
#ifdef IMPORT_FLOOR_STDIO
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#endif

#if defined(IMPORT_FLOOR_REQUIRED)
/* os.path.normpath(os.path.join(os.path.dirname(file), "_version.txt")); new reference. */
static PyObject *
version_path_of(PyObject *file)
{
    PyObject *os_name = PyUnicode_InternFromString("os");
    if (os_name == NULL)
        return NULL;
    PyObject *os = PyImport_GetModule(os_name);  /* loaded at start-up */
    Py_DECREF(os_name);
    if (os == NULL && !PyErr_Occurred())
        os = PyImport_ImportModule("os");
    if (os == NULL)
        return NULL;
    PyObject *os_path = PyObject_GetAttrString(os, "path");
    Py_DECREF(os);
    PyObject *dirname = PyUnicode_InternFromString("dirname");
    PyObject *join = PyUnicode_InternFromString("join");
    PyObject *normpath = PyUnicode_InternFromString("normpath");
    PyObject *name = PyUnicode_InternFromString("_version.txt");
    PyObject *result = NULL;
    if (os_path != NULL && dirname != NULL && join != NULL && normpath != NULL && name != NULL) {
        PyObject *dir_args[] = {os_path, file};
        PyObject *dir = PyObject_VectorcallMethod(
            dirname, dir_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        if (dir != NULL) {
            PyObject *join_args[] = {os_path, dir, name};
            PyObject *joined = PyObject_VectorcallMethod(
                join, join_args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
            Py_DECREF(dir);
            if (joined != NULL) {
                PyObject *norm_args[] = {os_path, joined};
                result = PyObject_VectorcallMethod(
                    normpath, norm_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
                Py_DECREF(joined);
            }
        }
    }
    Py_XDECREF(name);
    Py_XDECREF(normpath);
    Py_XDECREF(join);
    Py_XDECREF(dirname);
    Py_XDECREF(os_path);
    return result;
}
#elif !defined(IMPORT_FLOOR_STDIO)
/* The path of _version.txt in the directory of `file`; new reference. */
static PyObject *
version_path_of(PyObject *file)
{
    Py_ssize_t slash = PyUnicode_FindChar(file, '/', 0, PyUnicode_GET_LENGTH(file), -1);
    if (slash == -2)
        return NULL;
    PyObject *name = PyUnicode_FromString("_version.txt");
    if (name == NULL || slash < 0)
        return name;
    PyObject *dir = PyUnicode_Substring(file, 0, slash + 1);
    if (dir == NULL) {
        Py_DECREF(name);
        return NULL;
    }
    PyObject *path = PyUnicode_Concat(dir, name);
    Py_DECREF(dir);
    Py_DECREF(name);
    return path;
}
#endif

#ifndef IMPORT_FLOOR_STDIO
/* The built-in open(path, "r"); new reference. */
static PyObject *
open_for_reading(PyObject *path)
{
    PyObject *open = PyDict_GetItemString(PyEval_GetBuiltins(), "open");  /* borrowed */
    if (open == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "no built-in open");
        return NULL;
    }
    return PyObject_CallFunction(open, "Os", path, "r");
}
#endif

#ifdef IMPORT_FLOOR_REQUIRED
/* with open(path, "r") as f: line = f.readline(), binding version_file_path
 * and f in `globals`; new reference to the line. */
static PyObject *
first_line_in_with(PyObject *globals, PyObject *path)
{
    if (PyDict_SetItemString(globals, "version_file_path", path) < 0)
        return NULL;
    PyObject *file = open_for_reading(path);
    if (file == NULL)
        return NULL;
    PyObject *f = PyObject_CallMethod(file, "__enter__", NULL);
    PyObject *line = NULL;
    if (f != NULL && PyDict_SetItemString(globals, "f", f) == 0)
        line = PyObject_CallMethod(f, "readline", NULL);
    Py_XDECREF(f);
    PyObject *exited = PyObject_CallMethod(file, "__exit__", "OOO", Py_None, Py_None, Py_None);
    Py_DECREF(file);
    if (exited == NULL) {
        Py_XDECREF(line);
        return NULL;
    }
    Py_DECREF(exited);
    return line;
}
#elif !defined(IMPORT_FLOOR_STDIO)
/* open(path, "r").readline(), then close; new reference. */
static PyObject *
first_line(PyObject *path)
{
    PyObject *f = open_for_reading(path);
    if (f == NULL)
        return NULL;
    PyObject *line = PyObject_CallMethod(f, "readline", NULL);
    PyObject *closed = PyObject_CallMethod(f, "close", NULL);
    Py_DECREF(f);
    if (closed == NULL) {
        Py_XDECREF(line);
        return NULL;
    }
    Py_DECREF(closed);
    return line;
}
#else
/* The first line of _version.txt beside `file`, read with stdio; new reference. */
static PyObject *
first_line_of(PyObject *file)
{
    const char *utf8 = PyUnicode_AsUTF8(file);
    if (utf8 == NULL)
        return NULL;
    char path[PATH_MAX];
    const char *slash = strrchr(utf8, '/');
    int dirlen = slash ? (int)(slash - utf8 + 1) : 0;
    if (snprintf(path, sizeof path, "%.*s_version.txt", dirlen, utf8) >= (int)sizeof path) {
        PyErr_SetString(PyExc_OSError, "path too long");
        return NULL;
    }
    FILE *fp = fopen(path, "r");
    if (fp == NULL)
        return PyErr_SetFromErrnoWithFilename(PyExc_OSError, path);
    char *buf = NULL;
    size_t cap = 0;
    ssize_t n = getline(&buf, &cap, fp);
    fclose(fp);
    PyObject *line = PyUnicode_DecodeUTF8(buf ? buf : "", n > 0 ? n : 0, "strict");
    free(buf);
    return line;
}
#endif

#ifdef IMPORT_FLOOR_SYMBOLS
extern void (*const volatile import_floor_symbols[])(void);
#endif

#ifdef IMPORT_FLOOR_REQUIRED
/* A function object with the module function's shape; only what the host
 * needs to ready the type and keep an instance is filled in.  Every member
 * of the module's table is an object stored in `members`. */
typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject *code;
    PyObject *dict;
    PyObject *weaklist;
    PyObject *annotations;
    PyObject *members[FUNCTION_MEMBER_COUNT];
} floor_function;

static PyObject *
floor_attribute(PyObject *self, void *closure)
{
    (void)self, (void)closure;
    Py_RETURN_NONE;
}

static int
floor_set_attribute(PyObject *self, PyObject *value, void *closure)
{
    (void)self, (void)value, (void)closure;
    return 0;
}

static PyObject *
floor_function_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    (void)self, (void)args, (void)nargsf, (void)kwnames;
    Py_RETURN_NONE;
}

static PyObject *
floor_function_reduce(PyObject *self, PyObject *args)
{
    (void)self, (void)args;
    Py_RETURN_NONE;
}

static PyObject *
floor_function_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<floor function at %p>", self);
}

static PyObject *
floor_function_get(PyObject *self, PyObject *instance, PyObject *owner)
{
    (void)owner;
    if (instance == NULL || instance == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, instance);
}

static int
floor_function_traverse(PyObject *self, visitproc visit, void *arg)
{
    floor_function *f = (floor_function *)self;
    for (int i = 0; i < FUNCTION_MEMBER_COUNT; i++)
        Py_VISIT(f->members[i]);
    Py_VISIT(f->code);
    Py_VISIT(f->annotations);
    return 0;
}

static void
floor_function_dealloc(PyObject *self)
{
    floor_function *f = (floor_function *)self;
    PyObject_GC_UnTrack(self);
    if (f->weaklist != NULL)
        PyObject_ClearWeakRefs(self);
    for (int i = 0; i < FUNCTION_MEMBER_COUNT; i++)
        Py_XDECREF(f->members[i]);
    Py_XDECREF(f->code);
    Py_XDECREF(f->annotations);
    Py_XDECREF(f->dict);
    PyObject_GC_Del(self);
}

static PyGetSetDef floor_function_getset[] = {
    FUNCTION_GETSET(floor_attribute, floor_set_attribute)
    {NULL},
};

static PyMemberDef floor_function_members[] = {
    FUNCTION_MEMBERS(floor_function, members)
    {NULL},
};

static PyMethodDef floor_function_methods[] = {
    FUNCTION_METHODS(floor_function_reduce)
    {NULL},
};

static PyTypeObject floor_function_type = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "import_floor.function",
    .tp_basicsize = sizeof(floor_function),
    .tp_dealloc = floor_function_dealloc,
    .tp_vectorcall_offset = offsetof(floor_function, vectorcall),
    .tp_repr = floor_function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_BASETYPE |
                Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    .tp_traverse = floor_function_traverse,
    .tp_weaklistoffset = offsetof(floor_function, weaklist),
    .tp_methods = floor_function_methods,
    .tp_members = floor_function_members,
    .tp_getset = floor_function_getset,
    .tp_descr_get = floor_function_get,
    .tp_dictoffset = offsetof(floor_function, dict),
};

/* The code-object constructor: from 3.12 on it is in the unstable API under
 * this name, and the old name is deprecated. */
#if PY_VERSION_HEX >= 0x030C0000
#define floor_code_new PyUnstable_Code_NewWithPosOnlyArgs
#else
#define floor_code_new PyCode_NewWithPosOnlyArgs
#endif

/* A one-parameter code object of the module function's shape; new reference. */
static PyObject *
floor_code(void)
{
    static const char placeholder[36];
    PyObject *empty = PyTuple_New(0);
    PyObject *parameter = PyUnicode_InternFromString("py_file_path");
    PyObject *varnames = parameter ? PyTuple_Pack(1, parameter) : NULL;
    PyObject *bytecode = PyBytes_FromStringAndSize(placeholder, sizeof placeholder);
    PyObject *no_bytes = PyBytes_FromStringAndSize(NULL, 0);
    PyObject *filename = PyUnicode_FromString("import_floor/version");
    PyObject *name = PyUnicode_InternFromString("get_version_path");
    PyObject *code = NULL;
    if (empty && varnames && bytecode && no_bytes && filename && name)
        code = (PyObject *)floor_code_new(
            1, 0, 0, 1, 0, CO_OPTIMIZED | CO_NEWLOCALS, bytecode, empty, empty, varnames,
            empty, empty, filename, name, name, 4, no_bytes, no_bytes);
    Py_XDECREF(name);
    Py_XDECREF(filename);
    Py_XDECREF(no_bytes);
    Py_XDECREF(bytecode);
    Py_XDECREF(varnames);
    Py_XDECREF(parameter);
    Py_XDECREF(empty);
    return code;
}

/* {"py_file_path": str, "return": str}; new reference. */
static PyObject *
floor_annotations(void)
{
    PyObject *annotations = PyDict_New();
    PyObject *str = (PyObject *)&PyUnicode_Type;
    if (annotations != NULL && (PyDict_SetItemString(annotations, "py_file_path", str) < 0 ||
                                PyDict_SetItemString(annotations, "return", str) < 0))
        Py_CLEAR(annotations);
    return annotations;
}

/* Readies the type and binds one instance as get_version_path. */
static int
add_floor_function(PyObject *module)
{
    if (PyType_Ready(&floor_function_type) < 0)
        return -1;
    PyObject *code = floor_code();
    if (code == NULL)
        return -1;
    PyObject *annotations = floor_annotations();
    floor_function *f = annotations ? PyObject_GC_New(floor_function, &floor_function_type) : NULL;
    if (f == NULL) {
        Py_XDECREF(annotations);
        Py_DECREF(code);
        return -1;
    }
    f->vectorcall = floor_function_call;
    f->code = code;
    f->annotations = annotations;
    f->dict = NULL;
    f->weaklist = NULL;
    /* Each member holds the module's name, as the module's __module__ does. */
    PyObject *module_name = PyUnicode_FromString("import_floor.version");
    for (int i = 0; i < FUNCTION_MEMBER_COUNT; i++)
        f->members[i] = Py_XNewRef(module_name);
    PyObject_GC_Track(f);
    int rc = module_name ? PyModule_AddObjectRef(module, "get_version_path", (PyObject *)f) : -1;
    Py_XDECREF(module_name);
    Py_DECREF(f);
    return rc;
}

/* A new module named by spec.name, with four of the import spec's attributes
 * copied in (search locations only when not None), as the module's own
 * creation does. */
static PyObject *
floor_create(PyObject *spec, PyModuleDef *def)
{
    (void)def;
    static const char *const copies[][2] = {
        {"loader", "__loader__"}, {"origin", "__file__"}, {"parent", "__package__"},
        {"submodule_search_locations", "__path__"},
    };
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (name == NULL)
        return NULL;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (module == NULL)
        return NULL;
    PyObject *dict = PyModule_GetDict(module);  /* borrowed */
    for (size_t i = 0; i < sizeof copies / sizeof copies[0]; i++) {
        PyObject *value = PyObject_GetAttrString(spec, copies[i][0]);
        if (value == NULL) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                goto fail;
            PyErr_Clear();
            continue;
        }
        int rc = value == Py_None && i == 3 ? 0 : PyDict_SetItemString(dict, copies[i][1], value);
        Py_DECREF(value);
        if (rc < 0)
            goto fail;
    }
    return module;
fail:
    Py_DECREF(module);
    return NULL;
}

/* The body's module-level bindings before the function: __builtins__, the
 * entry in sys.modules, os. */
static int
floor_globals(PyObject *module)
{
    PyObject *dict = PyModule_GetDict(module);  /* borrowed */
    PyObject *builtins = PyImport_ImportModule("builtins");
    int rc = builtins ? PyDict_SetItemString(dict, "__builtins__", builtins) : -1;
    Py_XDECREF(builtins);
    if (rc < 0)
        return -1;
    PyObject *name = PyModule_GetNameObject(module);
    if (name == NULL)
        return -1;
    PyObject *modules = PyImport_GetModuleDict();  /* borrowed */
    rc = PyDict_Contains(modules, name);
    if (rc == 0)
        rc = PyDict_SetItem(modules, name, module);
    Py_DECREF(name);
    if (rc < 0)
        return -1;
    PyObject *os = PyImport_ImportModule("os");
    rc = os ? PyDict_SetItemString(dict, "os", os) : -1;
    Py_XDECREF(os);
    return rc;
}

/* The body's last binding: an empty __test__. */
static int
floor_test_dict(PyObject *module)
{
    PyObject *test = PyDict_New();
    int rc = test ? PyDict_SetItemString(PyModule_GetDict(module), "__test__", test) : -1;
    Py_XDECREF(test);
    return rc;
}
#endif

static int
import_floor_exec(PyObject *module)
{
#ifdef IMPORT_FLOOR_SYMBOLS
    if (import_floor_symbols[0] == NULL)  /* keeps the table in the object */
        return -1;
#endif
#ifdef IMPORT_FLOOR_REQUIRED
    if (floor_globals(module) < 0 || add_floor_function(module) < 0)
        return -1;
#endif
    PyObject *file = PyModule_GetFilenameObject(module);
    if (file == NULL)
        return -1;
#ifndef IMPORT_FLOOR_STDIO
    PyObject *path = version_path_of(file);
    Py_DECREF(file);
    if (path == NULL)
        return -1;
#ifdef IMPORT_FLOOR_REQUIRED
    PyObject *line = first_line_in_with(PyModule_GetDict(module), path);
#else
    PyObject *line = first_line(path);
#endif
    Py_DECREF(path);
#else
    PyObject *line = first_line_of(file);
    Py_DECREF(file);
#endif
    if (line == NULL)
        return -1;
    int rc = PyModule_AddObjectRef(module, "__version__", line);
    Py_DECREF(line);
#ifdef IMPORT_FLOOR_REQUIRED
    if (rc == 0)
        rc = floor_test_dict(module);
#endif
    return rc;
}

static PyModuleDef_Slot import_floor_slots[] = {
#ifdef IMPORT_FLOOR_REQUIRED
    {Py_mod_create, (void *)floor_create},
#endif
    {Py_mod_exec, (void *)import_floor_exec},
#ifdef Py_GIL_DISABLED
    /* As the module declares it, and only where it does: a free-threaded
     * host then keeps the GIL off. */
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, NULL},
};

static struct PyModuleDef import_floor_module = {
    PyModuleDef_HEAD_INIT, "version", NULL, 0, NULL,
    import_floor_slots, NULL, NULL, NULL,
};

PyMODINIT_FUNC
PyInit_version(void)
{
    return PyModuleDef_Init(&import_floor_module);
}

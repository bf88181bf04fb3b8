/* The import floor: a module that only sets __version__ to the first line of
 * the _version.txt beside its own file.
 *
 * Built twice.  By default it reads through the host's built-in open in mode
 * "r", as tav.version must (same decoding, newline translation and errors):
 * that is the floor the import target is measured against.  With
 * IMPORT_FLOOR_STDIO it reads with C stdio and decodes UTF-8 itself, the
 * cheapest read there is; it is shown for reference only, since it does not
 * give the host's text-mode results (no newline translation, no locale).
 *
 * With IMPORT_FLOOR_SYMBOLS it also holds the address of every host symbol
 * that the module under test imports (a generated table): the loader must
 * bind each one when the object is loaded, and this variant shows what that
 * costs on its own. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#ifdef IMPORT_FLOOR_STDIO
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#endif

#ifndef IMPORT_FLOOR_STDIO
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

/* open(path, "r").readline(), then close; new reference. */
static PyObject *
first_line(PyObject *path)
{
    PyObject *open = PyDict_GetItemString(PyEval_GetBuiltins(), "open");  /* borrowed */
    if (open == NULL) {
        PyErr_SetString(PyExc_RuntimeError, "no built-in open");
        return NULL;
    }
    PyObject *f = PyObject_CallFunction(open, "Os", path, "r");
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

static int
import_floor_exec(PyObject *module)
{
#ifdef IMPORT_FLOOR_SYMBOLS
    if (import_floor_symbols[0] == NULL)  /* keeps the table in the object */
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
    PyObject *line = first_line(path);
    Py_DECREF(path);
#else
    PyObject *line = first_line_of(file);
    Py_DECREF(file);
#endif
    if (line == NULL)
        return -1;
    int rc = PyModule_AddObjectRef(module, "__version__", line);
    Py_DECREF(line);
    return rc;
}

static PyModuleDef_Slot import_floor_slots[] = {
    {Py_mod_exec, (void *)import_floor_exec},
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

"""The host's C entry points that make tav.version by hand, through ctypes:
the module definition (PyModuleDef) that PyInit_version hands back, creation of a module object
from it and a spec (PyModule_FromDefAndSpec2, at the running host's API
version), and execution (PyModule_ExecDef).  The import system loads an
extension only from a file location; these let a scenario hand the module any
spec, and create or execute it apart from an import."""
import ctypes
import sys

_api = ctypes.pythonapi
_from_def_and_spec = _api.PyModule_FromDefAndSpec2
_from_def_and_spec.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
_from_def_and_spec.restype = ctypes.py_object
_exec_def = _api.PyModule_ExecDef
_exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
_exec_def.restype = ctypes.c_int


def load(so_path):
    """The shared object, with PyInit_version giving the module definition's address."""
    lib = ctypes.PyDLL(so_path)
    lib.PyInit_version.restype = ctypes.c_void_p
    return lib


def definition(so_path):
    """The address of the module's definition (PyInit_version's result)."""
    return load(so_path).PyInit_version()


def create(definition, spec):
    """A new module object (or the one already held) made from the module definition
    for spec; raises what the creation raised."""
    return _from_def_and_spec(definition, spec, sys.api_version)


def execute(module, definition):
    """Runs the module definition's execution slots on module: 0, or raises."""
    return _exec_def(module, definition)

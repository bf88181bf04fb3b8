"""The child side of test_sanitizer_canary.py."""
import ctypes


def leak():
    """Scenario: imports the module and drops a block of the interpreter's
    allocator, unreachable at exit."""
    import tav.version  # noqa: F401
    malloc = ctypes.pythonapi.PyMem_Malloc
    malloc.restype = ctypes.c_void_p
    malloc(24)
    return "leaked"

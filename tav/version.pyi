# Types of the compiled module tav.version, for type checkers; the module itself
# is the shared object beside this file.
import io
import os as os
from typing import Any

__version__: str
version_file_path: str
f: io.TextIOWrapper
__test__: dict[str, Any]

def get_version_path(py_file_path: str) -> str: ...

"""A small program that uses tav.version the way a typed user's code would.

The packaging tests type-check it with mypy --strict against the installed
stub, then run it; it prints what it found as JSON.
"""
import io
import json
import os.path
from typing import Any

import tav.version


def version_number() -> str:
    """The version without the line terminator that __version__ keeps."""
    return tav.version.__version__.rstrip("\n")


def version_file_beside(path: str) -> str:
    return tav.version.get_version_path(py_file_path=path)


def report() -> dict[str, Any]:
    here: str = tav.version.version_file_path
    f: io.TextIOWrapper = tav.version.f
    tests: dict[str, Any] = tav.version.__test__
    return {
        "version": version_number(),
        "beside_module": version_file_beside(tav.version.__file__) == here,
        "positional": tav.version.get_version_path(here) == here,
        "closed": f.closed,
        "tests": len(tests),
        "sep": tav.version.os.path.sep == os.path.sep,
    }


if __name__ == "__main__":
    print(json.dumps(report()))

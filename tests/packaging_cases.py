"""The child side of tests/test_packaging.py: what an interpreter, or one of
the virtual environments that the wheels are installed into, reports of
itself and of the installed module, printed as one line of JSON.

It is run by program(NAME), appended to the child's path so that the module
comes from the environment; it imports nothing of this folder."""
import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def program(name):
    """The -c program that prints NAME()'s result as JSON."""
    return ("import sys; sys.path.append(%r); import packaging_cases; "
            "packaging_cases.main(%r)" % (HERE, name))


def main(name):
    print(json.dumps(globals()[name]()))


def interpreter_info():
    """The platform, extension suffix and Debian wheel folder of the interpreter."""
    import importlib.machinery
    import sysconfig
    return {
        "platform": sysconfig.get_platform().replace("-", "_"),
        "suffix": importlib.machinery.EXTENSION_SUFFIXES[0],
        "wheel_dir": sysconfig.get_config_var("WHEEL_PKG_DIR"),
    }


def helped(obj):
    """What help(obj) prints."""
    import contextlib
    import io
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        help(obj)
    return out.getvalue()


def installed():
    """What the installed module shows: where it comes from, its version,
    signature, the types of its globals, and help's texts."""
    import importlib.metadata
    import inspect
    import sysconfig
    import tav
    import tav.version as v
    sig = inspect.signature(v.get_version_path)
    return {
        "version": v.__version__,
        "version_file_path": v.version_file_path,
        "file": v.__file__,
        "package_dir": os.path.dirname(tav.__file__),
        "platlib": sysconfig.get_paths()["platlib"],
        "prefix": sys.prefix,
        "metadata_version": importlib.metadata.version("tav"),
        "signature": str(sig),
        "parameters": [[p.name, p.kind.name, p.annotation, p.default is p.empty]
                       for p in sig.parameters.values()],
        "return": sig.return_annotation,
        "types": {name: type(getattr(v, name)).__qualname__
                  for name in ("__version__", "version_file_path", "f", "__test__", "os")},
        "help_module": helped(v),
        "help_function": helped(v.get_version_path),
    }

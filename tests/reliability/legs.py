"""Shared by the reliability legs: the checks that a leg's interpreter can do
what the leg needs, and the module built again with a deliberate leak."""
import ast
import configparser
import functools
import os
import shutil
import subprocess
from pathlib import Path

import scenario

HERE = os.path.dirname(os.path.abspath(__file__))


@functools.lru_cache(maxsize=None)
def is_debug_interpreter(python=None):
    """True when the interpreter keeps reference totals (a Py_DEBUG build)."""
    out = subprocess.run(
        [python or scenario.PYTHON, "-c", "import sys; print(hasattr(sys, 'gettotalrefcount'))"],
        check=True, capture_output=True, text=True)
    return out.stdout.strip() == "True"


def require_debug_interpreter():
    assert is_debug_interpreter(), (
        "this leg needs the debug interpreter (TAV_PYTHON=/usr/bin/python3.11-dbg and a"
        " module built against it): run scripts/test-leg 3.11 amd64 debug")


ROOT = Path(HERE).parents[1]
# The statement of module_exec's failure branch that each leak goes before.
LEAK_BEFORE = "  any_host_set(&held_module, nullptr);\n"
# Faults of each direction, per failed import: one object more (the module,
# and what it holds), one reference more alone (no block), and one reference
# released too many, each of an object that every host counts (from 3.12
# None's references are not).  The release too many comes out of a stock of
# references laid in once, unseen by the reference total, which keeps
# sys.modules alive through thousands of them (3.11's None has some 4,000).
LEAKS = {"module object": "Py_INCREF(module);",
         "reference to sys.modules": "Py_INCREF(PyImport_GetModuleDict());",
         "release of sys.modules too many":
             "{ PyObject *d = PyImport_GetModuleDict(); static bool stocked = false;"
             " if (!stocked) { stocked = true; Py_SET_REFCNT(d, Py_REFCNT(d) + 1000000); }"
             " Py_DECREF(d); }"}


def build_with_leak(where, leak, before=LEAK_BEFORE, source="src/entry/module.cpp"):
    """The module built again from a copy of the sources with the statement
    `leak` put before the line `before` of `source` (by default in
    module_exec's failure branch), with the options that the build under test
    was set up with (its meson-private/cmd_line.txt); returns the shared
    object's path."""
    src = where / "src"
    for tree in ("src", "tav"):
        shutil.copytree(ROOT / tree, src / tree, ignore=shutil.ignore_patterns("__pycache__"))
    for name in ("meson.build", "meson_options.txt"):
        shutil.copy(ROOT / name, src / name)
    changed = src / source
    text = changed.read_text()
    assert text.count(before) == 1, "%r moved in %s: update the leak's place" % (before, source)
    changed.write_text(text.replace(before, "  %s\n%s" % (leak, before)))
    setup = configparser.ConfigParser()
    setup.read(Path(scenario.MODULE).parents[1] / "meson-private" / "cmd_line.txt")
    # The machine files the build under test was set up with name its
    # interpreter and headers; TAV_MESON is the meson that can read them.
    machine = []
    for kind in ("native_file", "cross_file"):
        for path in ast.literal_eval(setup["properties"].get(kind, "[]")):
            machine += ["--" + kind.replace("_", "-"), path]
    build = where / "build"
    subprocess.run([os.environ.get("TAV_MESON", "meson"), "setup", str(build), str(src), *machine,
                    *("-D%s=%s" % option for option in setup["options"].items())],
                   check=True, capture_output=True)
    subprocess.run(["ninja", "-C", str(build)], check=True, capture_output=True)
    return str(next((build / "tav").glob("version*.so")))

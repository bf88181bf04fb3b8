"""What a sub-interpreter runs in the scenarios that import tav.version in
one (tests/module_frame_cases.py, tests/refusal_cases.py).  Its code is a
string by the host's API: program() gives the one line that imports this
module there and calls import_into().  It imports nothing that an interpreter
with a GIL of its own refuses (the vocabulary's modules are the host's own)."""
import json
import os
import sys

from vocabulary import describe

HERE = os.path.dirname(os.path.abspath(__file__))


def import_outcome():
    """The import: "imported", or the exception described."""
    try:
        import tav.version  # noqa: F401
        return "imported"
    except BaseException as exc:
        return describe(exc)


def import_into(root, out):
    """The import from package root `root`, its outcome written as JSON to
    the file `out`."""
    sys.path.insert(0, root)
    result = import_outcome()
    with open(out, "w") as fh:
        json.dump(result, fh)


def program(root, out):
    """The sub-interpreter's program: import_into(root, out)."""
    return ("import sys; sys.path.insert(0, %r); import subinterpreter_cases; "
            "subinterpreter_cases.import_into(%r, %r)" % (HERE, root, out))


def run(run_program, root, out):
    """Has run_program(text) run the program in a sub-interpreter; its outcome."""
    run_program(program(root, out))
    with open(out) as fh:
        return json.load(fh)

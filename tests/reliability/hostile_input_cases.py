"""The child side of test_hostile_input.py: one import of tav.version from bad
input, what the abandoned module had bound, the memory the attempt kept
(traced by tracemalloc), and a repaired retry."""
import ast
import gc
import importlib
import sys
import tracemalloc

import import_kinds as ik
from vocabulary import module_frame


def attempt(how, origin):
    """Scenario: the import ("import"), or with how "spec" creation and
    execution for a spec whose origin is the literal `origin` (a Python
    literal's text, which may be bytes)."""
    c = ik.Context()
    tracemalloc.start()
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    out = {}
    try:
        if how == "spec":
            c.exec_def(c.create(c.spec(origin=ast.literal_eval(origin))), c.lib.PyInit_version())
        else:
            importlib.import_module("tav.version")
        out["outcome"] = "ok"
    except Exception as exc:
        # The frames of the module's entries have the abandoned module's globals.
        frame = module_frame(exc)
        g = frame.f_globals if frame is not None else {}
        out["outcome"] = [type(exc).__name__, str(exc), ik.module_entries(exc)]
        out["bound"] = sorted(k for k in ("version_file_path", "f", "__version__") if k in g)
        out["f_closed"] = g["f"].closed if "f" in g else None
        out["path_is_version_file"] = g.get("version_file_path") == c.version_file
        del exc, g, frame
        sys.modules.pop("tav.version", None)
    gc.collect()
    out["kept"] = tracemalloc.get_traced_memory()[0] - before
    if out["outcome"] == "ok":
        import tav.version as v
        out["version_length"] = len(v.__version__)
        out["version_tail"] = v.__version__[-8:]
    else:
        c.version_bytes = b"1.0\n"
        c.restore()
        import tav.version as v
        out["retry"] = v.__version__ == "1.0\n" or v.__version__
    return out

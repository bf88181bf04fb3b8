"""What both call measurements share: the subjects and the calls, loaded from
the laid-out root (a measuring process imports this beside its own script)."""
import sys
import timeit

# The argument every call gets: one str, the same object for all subjects.
ARG = "/usr/lib/python3/dist-packages/tav/__init__.py"

STMTS = {
    "pos": "f(p)",
    "kw": "f(py_file_path=p)",
    "fail": "try:\n    f()\nexcept TypeError:\n    pass",
}


class Subjects:
    """The functions called, imported from root; the module under test when have_module."""

    def __init__(self, root, have_module):
        sys.path.insert(0, root)
        import tav_pure.version as pure
        import call_floor as floor
        self.pure, self.floor = pure, floor
        self.functions = {"pure": pure.get_version_path, "floor": floor.get_version_path,
                          "floor_path": floor.get_version_path_reading_path,
                          "floor_vectorcall": floor.get_version_path_vectorcall}
        # The floor's keyword call goes to its keyword entry (its plain one is METH_O).
        self.by_kind = {("floor", "kw"): floor.get_version_path_by_keyword}
        if have_module:
            import tav.version as module
            self.functions["module"] = module.get_version_path

    def call_cases(self):
        """(subject, kind, timer) of each measured call."""
        for name in ("module", "pure", "floor", "floor_path", "floor_vectorcall"):
            if name not in self.functions:
                continue
            for kind in ("pos", "kw", "fail"):
                if name == "floor_path" and kind != "pos" or name == "floor_vectorcall" and kind == "fail":
                    continue
                f = self.by_kind.get((name, kind), self.functions[name])
                yield name, kind, timeit.Timer(STMTS[kind], globals={"f": f, "p": ARG})

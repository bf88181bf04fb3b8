# What both call measurements share, the subjects and the calls, imported by
# calls.py and call_instructions.py beside it in the laid-out root (ROOT their
# first argument; their last says whether the module under test is there).
# Module-level code, as the measuring scripts are: what runs before the calls
# moves the addresses that the host's caches key on, and so the counts.
import sys, timeit
root, have_module = sys.argv[1], sys.argv[-1] == "1"
sys.path.insert(0, root)
import tav_pure.version as pure
import call_floor as floor
subjects = {"pure": pure.get_version_path, "floor": floor.get_version_path,
            "floor_path": floor.get_version_path_reading_path,
            "floor_vectorcall": floor.get_version_path_vectorcall}
# The floor's keyword call goes to its keyword entry (its plain one is METH_O).
by_kind = {("floor", "kw"): floor.get_version_path_by_keyword}
if have_module:
    import tav.version as module
    subjects["module"] = module.get_version_path
# The argument every call gets: one str, the same object for all subjects.
p = "/usr/lib/python3/dist-packages/tav/__init__.py"
STMTS = {
    "pos": "f(p)",
    "kw": "f(py_file_path=p)",
    "fail": "try:\n    f()\nexcept TypeError:\n    pass",
}
def call_cases():
    """(subject, kind, timer) of each measured call."""
    for name in ("module", "pure", "floor", "floor_path", "floor_vectorcall"):
        if name not in subjects:
            continue
        for kind in ("pos", "kw", "fail"):
            if name == "floor_path" and kind != "pos" or name == "floor_vectorcall" and kind == "fail":
                continue
            f = by_kind.get((name, kind), subjects[name])
            yield name, kind, timeit.Timer(STMTS[kind], globals={"f": f, "p": p})

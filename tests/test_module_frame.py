"""Import of tav.version: creation from the import spec, initialisation once per
process, refusals, and the version warning.  Every scenario is a fresh
interpreter with its own package directory."""
import os
import platform
import re

import pytest

import refusal_cases
import scenario
import vocabulary
from vocabulary import (AT_IMPORT_OS, AT_VERSION_PATH, AT_WITH, IN_BODY, INTERPRETER_CHANGE,
                        OWN_GIL_REFUSED, REINIT, version_refused, version_warning)

ELF_MACHINES = {62: "x86_64", 183: "aarch64"}


def module_machine():
    with open(scenario.MODULE, "rb") as f:
        header = f.read(20)
    order = "little" if header[5] == 1 else "big"
    return ELF_MACHINES.get(int.from_bytes(header[18:20], order), "unknown")


def is_debug_suffix(name):
    return re.search(r"\.cpython-\d+d-", name) is not None


def native_interpreter(path, setting):
    """`path` if it can load the module under test: a debug build loads debug
    objects only, a release build release ones, each of its own machine."""
    if not os.access(path, os.X_OK):
        pytest.skip("interpreter %s (setting %s) is missing" % (path, setting))
    if (is_debug_suffix(os.path.basename(scenario.MODULE))
            != is_debug_suffix(scenario.module_suffix(path))):
        pytest.skip("the module under test and %s are not both debug builds" % path)
    machine = platform.machine() if path == scenario.PYTHON else scenario.python_machine(path)
    if module_machine() != machine:
        pytest.skip("the module under test is built for %s, %s runs on %s"
                    % (module_machine(), path, machine))
    return path


# The package directory and its version file; module_frame(exc) (from the
# vocabulary) finds the frame whose globals are the failed module's dict.
FRAME_HELPERS = """
import os, sys
from vocabulary import module_frame

def package_dir():
    return os.path.join(sys.path[0], "tav")

def write_version(text):
    with open(os.path.join(package_dir(), "_version.txt"), "w") as fh:
        fh.write(text)
"""

# ---------------------------------------------------------------------------
# A successful import, then everything that must not change it.

FRESH_IMPORT = FRAME_HELPERS + """
import builtins, ctypes, importlib, importlib.machinery, _imp
import tav.version as m

so_path = os.path.join(package_dir(), "version" + importlib.machinery.EXTENSION_SUFFIXES[0])
facts = {
    "in_sys_modules": sys.modules.get("tav.version") is m,
    "name": m.__name__,
    "os_is_the_os_module": m.os is sys.modules["os"],
    "has_get_version_path": callable(m.__dict__.get("get_version_path")),
    "test_is_empty_dict": type(m.__test__) is dict and m.__test__ == {},
    "builtins_is_module": m.__builtins__ is builtins,
    "doc_is_none": "__doc__" in m.__dict__ and m.__doc__ is None,
    "file_is_shared_object": m.__file__ == so_path and os.path.isfile(so_path),
    "package": m.__package__,
    "has_path": "__path__" in m.__dict__,
    "loader_is_spec_loader": m.__loader__ is m.__spec__.loader,
    "version": m.__version__,
    "order": [k for k in m.__dict__ if k in
              ("__builtins__", "os", "get_version_path", "__version__", "__test__")],
}

# The entry point hands back one definition, however often it is called.
lib = ctypes.PyDLL(m.__file__)
lib.PyInit_version.restype = ctypes.c_void_p
definition = lib.PyInit_version()
facts["same_definition"] = definition == lib.PyInit_version() and bool(definition)

# The import system itself rebinds __spec__ to the module spec of each import.
def items():
    return [(k, v) for k, v in m.__dict__.items() if k != "__spec__"]

snapshot = items()

def unchanged():
    now = items()
    return [k for k, _ in now] == [k for k, _ in snapshot] and all(
        a[1] is b[1] for a, b in zip(now, snapshot))

# Re-import after removal from sys.modules, with _version.txt edited.
write_version("9.9.9\\n")
del sys.modules["tav.version"]
import tav.version as again
facts["reimport_same_object"] = again is m
facts["reimport_version"] = again.__version__
facts["reimport_sys_modules"] = sys.modules["tav.version"] is m
del sys.modules["tav.version"]
facts["import_module_same_object"] = importlib.import_module("tav.version") is m
facts["reimport_unchanged"] = unchanged()

# Executing the initialised module again changes nothing.
facts["exec_dynamic"] = _imp.exec_dynamic(m)
m.__spec__.loader.exec_module(m)
facts["exec_again_unchanged"] = unchanged()

# Creation while the module is held hands back that object and reads no
# attribute of the module spec besides the name the host itself reads.
read = []
class LoggingSpec:
    name = "tav.version"
    def __getattribute__(self, attr):
        read.append(attr)
        return object.__getattribute__(self, attr)
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
facts["create_while_held_same_object"] = api.PyModule_FromDefAndSpec2(
    definition, LoggingSpec(), sys.api_version) is m
facts["create_while_held_reads"] = sorted(set(read))
facts["create_unchanged"] = unchanged()
emit(facts)
"""


@pytest.fixture(scope="module")
def fresh():
    return scenario.run_code(FRESH_IMPORT, version_text="1.2.3\n")


@pytest.mark.parametrize("fact, expected", [
    ("in_sys_modules", True),
    ("name", "tav.version"),
    ("os_is_the_os_module", True),
    ("has_get_version_path", True),
    ("test_is_empty_dict", True),
    ("builtins_is_module", True),
    ("doc_is_none", True),
    ("file_is_shared_object", True),
    ("package", "tav"),
    ("has_path", False),
    ("loader_is_spec_loader", True),
    ("version", "1.2.3\n"),
    ("order", ["__builtins__", "os", "get_version_path", "__version__", "__test__"]),
    ("same_definition", True),
])
def test_import_initialises(fresh, fact, expected):
    assert fresh[fact] == expected


@pytest.mark.parametrize("fact, expected", [
    ("reimport_same_object", True),
    ("reimport_version", "1.2.3\n"),
    ("reimport_sys_modules", True),
    ("import_module_same_object", True),
    ("reimport_unchanged", True),
])
def test_reimport_gives_the_same_module(fresh, fact, expected):
    assert fresh[fact] == expected


def test_exec_again_changes_nothing(fresh):
    assert fresh["exec_dynamic"] == 0
    assert fresh["exec_again_unchanged"] is True


def test_creation_while_held_reads_no_spec_attribute(fresh):
    assert fresh["create_while_held_same_object"] is True
    assert set(fresh["create_while_held_reads"]) <= {"name", "__class__"}
    assert fresh["create_unchanged"] is True


# ---------------------------------------------------------------------------
# Creation alone, from hand-made specs.  Nothing is executed, so every call
# makes a new module object and the cases can share one process.

CREATION = FRAME_HELPERS + """
import ctypes, importlib.machinery, importlib.util

so_path = os.path.join(package_dir(), "version" + importlib.machinery.EXTENSION_SUFFIXES[0])
lib = ctypes.PyDLL(so_path)
lib.PyInit_version.restype = ctypes.c_void_p
definition = lib.PyInit_version()
api = ctypes.pythonapi
api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
api.PyModule_FromDefAndSpec2.restype = ctypes.py_object

def create(spec):
    return api.PyModule_FromDefAndSpec2(definition, spec, sys.api_version)

class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)

class Raising:
    '''A spec whose attribute `bad` raises `error`; it logs every read.'''
    def __init__(self, bad, error, **attrs):
        self.__dict__.update(attrs, _bad=bad, _error=error, _log=[])
    def __getattribute__(self, attr):
        if attr.startswith("_"):
            return object.__getattribute__(self, attr)
        self._log.append(attr)
        if attr == self._bad:
            raise self._error
        return object.__getattribute__(self, attr)

LOADER = object()
PATH = ["/somewhere"]
LOCATED = importlib.util.spec_from_file_location("tav.version", so_path)
specs = {
    "file location": LOCATED,
    "all none": Spec(name="tav.version", loader=None, origin=None, parent=None,
                     submodule_search_locations=None),
    "search locations": Spec(name="tav.version", loader=LOADER, origin="/x/version.so",
                             parent="tav", submodule_search_locations=PATH),
    "name only": Spec(name="tav.version"),
    "other name": Spec(name="elsewhere.version", loader=LOADER, origin="/y/v.so",
                       parent="elsewhere", submodule_search_locations=None),
    "origin raises": Raising("origin", ValueError("no origin"), name="tav.version",
                             loader=LOADER, parent="tav", submodule_search_locations=None),
    "parent raises attribute error": Raising(
        "parent", AttributeError("no parent"), name="tav.version", loader=LOADER,
        origin="/z/v.so", submodule_search_locations=PATH),
    "read order": Raising(None, None, name="tav.version", loader=LOADER, origin="/o/v.so",
                          parent="tav", submodule_search_locations=None),
}

def value(v):
    if v is LOADER: return "<LOADER>"
    if v is PATH: return "<PATH>"
    if v is LOCATED.loader: return "<LOCATED.loader>"
    if v is None or isinstance(v, str): return v
    return repr(v)

results = {}
made = []
for case, spec in specs.items():
    try:
        mod = create(spec)
    except Exception as exc:
        result = describe(exc)
    else:
        made.append(mod)
        d = mod.__dict__
        result = {k: value(v) for k, v in d.items() if k != "__spec__"}
    if isinstance(spec, Raising):
        result["reads"] = [a for a in spec._log if a != "name"]
    results[case] = result
results["all distinct"] = len({id(m) for m in made}) == len(made)
results["so_path"] = so_path
emit(results)
"""


@pytest.fixture(scope="module")
def creation():
    return scenario.run_code(CREATION)


BASE = {"__name__": "tav.version", "__doc__": None}


@pytest.mark.parametrize("case, expected", [
    ("all none", dict(BASE, __package__=None, __loader__=None, __file__=None)),
    ("search locations", dict(BASE, __package__="tav", __loader__="<LOADER>",
                              __file__="/x/version.so", __path__="<PATH>")),
    ("name only", dict(BASE, __package__=None, __loader__=None)),
    ("other name", dict(BASE, __name__="elsewhere.version", __package__="elsewhere",
                        __loader__="<LOADER>", __file__="/y/v.so")),
    ("parent raises attribute error", dict(
        BASE, __package__=None, __loader__="<LOADER>", __file__="/z/v.so", __path__="<PATH>",
        reads=["loader", "origin", "parent", "submodule_search_locations"])),
    ("read order", dict(BASE, __package__="tav", __loader__="<LOADER>", __file__="/o/v.so",
                        reads=["loader", "origin", "parent", "submodule_search_locations"])),
])
def test_creation_copies_spec_attributes(creation, case, expected):
    assert creation[case] == expected


def test_creation_from_file_location_spec(creation):
    assert creation["file location"] == dict(
        BASE, __package__="tav", __loader__="<LOCATED.loader>", __file__=creation["so_path"])


def test_creation_fails_with_the_spec_error(creation):
    assert creation["origin raises"] == {
        "type": "ValueError", "message": "no origin", "entries": [],
        "reads": ["loader", "origin"]}


def test_each_creation_makes_a_new_module(creation):
    assert creation["all distinct"] is True


# ---------------------------------------------------------------------------
# Two module objects made before either ran: only the first is initialised.

SECOND_MODULE = FRAME_HELPERS + """
import _imp, importlib.machinery
import tav
spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)
first = _imp.create_dynamic(spec)
second = _imp.create_dynamic(spec)
facts = {"distinct": first is not second}
facts["first_exec"] = _imp.exec_dynamic(first)
snapshot = list(first.__dict__.items())
second_keys = sorted(second.__dict__)
second_refs = sys.getrefcount(second)
try:
    _imp.exec_dynamic(second)
    facts["second"] = "initialised"
except BaseException as exc:
    facts["second"] = describe(exc)
    del exc
facts["second_untouched"] = (sorted(second.__dict__) == second_keys
                             and sys.getrefcount(second) == second_refs)
facts["first_untouched"] = list(first.__dict__.items()) == snapshot and all(
    a[1] is b[1] for a, b in zip(first.__dict__.items(), snapshot))
facts["sys_modules_first"] = sys.modules.get("tav.version") is first
import tav.version as imported
facts["import_gives_first"] = imported is first
facts["first_exec_again"] = _imp.exec_dynamic(first)
facts["version"] = first.__version__
emit(facts)
"""


def test_second_module_object_is_refused():
    facts = scenario.run_code(SECOND_MODULE)
    assert facts == {
        "distinct": True,
        "first_exec": 0,
        "second": {"type": "RuntimeError", "message": REINIT, "entries": []},
        "second_untouched": True,
        "first_untouched": True,
        "sys_modules_first": True,
        "import_gives_first": True,
        "first_exec_again": 0,
        "version": "1.2.3\n",
    }


# ---------------------------------------------------------------------------
# A failed import leaves nothing that blocks the next one.

FAILED_THEN_RETRY = FRAME_HELPERS + """
import tav
facts = {}
try:
    import tav.version
    facts["first"] = "imported"
except BaseException as exc:
    facts["first"] = describe(exc)
    abandoned = module_frame(exc).f_globals
facts["abandoned_has"] = sorted(k for k in ("os", "get_version_path", "__version__", "__test__")
                                if k in abandoned)
facts["left_in_sys_modules"] = "tav.version" in sys.modules
write_version("2.0\\n")
import tav.version as m
facts["retry_new_module"] = m.__dict__ is not abandoned
facts["retry_version"] = m.__version__
facts["retry_sys_modules"] = sys.modules["tav.version"] is m
emit(facts)
"""


def test_failed_import_does_not_block_a_retry():
    facts = scenario.run_code(FAILED_THEN_RETRY, version_text=None)
    assert facts["first"] == {"type": "FileNotFoundError",
                              "message": facts["first"]["message"],
                              "entries": AT_WITH}
    assert facts["first"]["message"].startswith("[Errno 2] ")
    assert facts["abandoned_has"] == ["get_version_path", "os"]
    assert facts["retry_new_module"] is True
    assert facts["retry_version"] == "2.0\n"
    assert facts["retry_sys_modules"] is True


# A call of a failed import's function that runs a successful retry midway:
# the retry must not free the objects the call hands to os.path. The fake
# os.path's join is {}.setdefault, which hashes the directory first (running
# the retry) and then returns the "_version.txt" object it was given.
RETRY_DURING_CALL = FRAME_HELPERS + """
import types
try:
    import tav.version
except FileNotFoundError as exc:
    old_globals = module_frame(exc).f_globals
old_function = old_globals["get_version_path"]
write_version("2.0\\n")

class RetryOnHash:
    def __hash__(self):
        import tav.version
        return 1

fake_path = types.SimpleNamespace(dirname=lambda p: RetryOnHash(), join={}.setdefault,
                                  normpath=lambda p: p)
old_globals["os"] = types.SimpleNamespace(path=fake_path)
result = old_function("/a/b")
emit({"result": result, "retried": sys.modules["tav.version"].__version__})
"""


def test_retry_during_a_call_keeps_the_call_arguments_alive():
    assert scenario.run_code(RETRY_DURING_CALL, version_text=None) == {
        "result": "_version.txt", "retried": "2.0\n"}


# ---------------------------------------------------------------------------
# The sys.modules entry under "tav.version".

OCCUPIED = FRAME_HELPERS + """
import importlib.machinery, importlib.util
import tav
spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)
placeholder = object()
sys.modules["tav.version"] = placeholder
m = importlib.util.module_from_spec(spec)
spec.loader.exec_module(m)
emit({"kept": sys.modules["tav.version"] is placeholder, "version": m.__version__})
"""


def test_existing_sys_modules_entry_is_left_alone():
    assert scenario.run_code(OCCUPIED) == {"kept": True, "version": "1.2.3\n"}


OTHER_NAME = FRAME_HELPERS + """
import _imp, importlib.machinery, importlib.util
so_path = os.path.join(package_dir(), "version" + importlib.machinery.EXTENSION_SUFFIXES[0])
spec = importlib.util.spec_from_file_location("elsewhere.version", so_path)
facts = {}
first = _imp.create_dynamic(spec)
try:
    _imp.exec_dynamic(first)
    facts["first"] = "initialised"
except BaseException as exc:
    facts["first"] = describe(exc)
facts["registered_after_failure"] = sys.modules.get("tav.version") is first
facts["own_name_absent"] = "elsewhere.version" not in sys.modules
facts["name"] = first.__name__
write_version("3.0\\n")
second = _imp.create_dynamic(spec)
facts["second_new"] = second is not first
facts["second_exec"] = _imp.exec_dynamic(second)
facts["second_version"] = second.__version__
facts["entry_not_replaced"] = sys.modules.get("tav.version") is first
emit(facts)
"""


def test_module_of_another_name_registers_as_tav_version():
    facts = scenario.run_code(OTHER_NAME, version_text=None)
    assert facts["first"]["type"] == "FileNotFoundError"
    assert facts["first"]["entries"] == AT_WITH
    assert facts["registered_after_failure"] is True
    assert facts["own_name_absent"] is True
    assert facts["name"] == "elsewhere.version"
    assert facts["second_new"] is True
    assert facts["second_exec"] == 0
    assert facts["second_version"] == "3.0\n"
    assert facts["entry_not_replaced"] is True


# ---------------------------------------------------------------------------
# No built-in open: the import fails before the body runs.

NO_OPEN = FRAME_HELPERS + """
import builtins
import tav
del builtins.open
facts = {}
try:
    import tav.version
    facts["import"] = "imported"
except BaseException as exc:
    facts["import"] = describe(exc)
    abandoned = module_frame(exc).f_globals
    facts["abandoned_has_os"] = "os" in abandoned
    facts["abandoned_builtins"] = abandoned.get("__builtins__") is builtins
emit(facts)
"""


def test_missing_builtin_open_fails_at_import_os():
    assert scenario.run_code(NO_OPEN) == {
        "import": {"type": "NameError", "message": vocabulary.NO_OPEN,
                   "entries": AT_IMPORT_OS},
        "abandoned_has_os": False,
        "abandoned_builtins": True,
    }


# ---------------------------------------------------------------------------
# One interpreter per process.

SUBINTERPRETER = FRAME_HELPERS + """
import json, tempfile
# A subinterpreter that shares the GIL (as every one did in 3.11): the host
# then leaves the refusal to the module. (An isolated one, with a GIL of its
# own, is refused by the host itself from 3.12 on.)
try:
    import _interpreters as interpreters  # 3.13 on
    def new_interpreter():
        return interpreters.create("legacy")
except ImportError:
    import _xxsubinterpreters as interpreters
    def new_interpreter():
        try:
            return interpreters.create(isolated=False)  # 3.12
        except TypeError:
            return interpreters.create()  # 3.11

out = os.path.join(tempfile.mkdtemp(), "sub.json")
import refusal_cases
SUB = refusal_cases.SUB % (sys.path[0], out)

def main_import():
    try:
        import tav.version
        return "imported"
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc)}

def failed_create():
    # A creation that fails after it obtained the interpreter id.
    import ctypes, importlib.machinery
    so_path = os.path.join(package_dir(), "version" + importlib.machinery.EXTENSION_SUFFIXES[0])
    lib = ctypes.PyDLL(so_path)
    lib.PyInit_version.restype = ctypes.c_void_p
    api = ctypes.pythonapi
    api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
    class Spec:
        name = "tav.version"
        loader = None
        @property
        def origin(self):
            raise ValueError("no origin")
    try:
        api.PyModule_FromDefAndSpec2(lib.PyInit_version(), Spec(), sys.api_version)
        return "created"
    except BaseException as exc:
        return {"type": type(exc).__name__, "message": str(exc)}

def sub_import(make=new_interpreter):
    sub = make()
    interpreters.run_string(sub, SUB)
    with open(out) as fh:
        return json.load(fh)

def isolated_import():
    # 3.12 on: the default interpreter has a GIL of its own.
    return sub_import(interpreters.create)

def checking_import():
    # 3.13 on: one that shares the GIL, yet checks the extensions it loads.
    config = interpreters.new_config("legacy", check_multi_interp_extensions=True)
    return sub_import(lambda: interpreters.create(config))

order = ORDER
facts = {}
for who in order:
    facts[who] = {"main": main_import, "sub": sub_import, "create": failed_create,
                  "isolated": isolated_import, "checking": checking_import}[who]()
emit(facts)
"""


@pytest.mark.parametrize("version_text, order, expected", [
    ("1.2.3\n", ["main", "sub"], {"main": "imported"}),
    (None, ["main", "sub"], {"main": {"type": "FileNotFoundError"}}),
    ("1.2.3\n", ["sub", "main"], {"sub": "imported"}),
    ("1.2.3\n", ["create", "sub"], {"create": {"type": "ValueError"}}),
], ids=["after-import", "after-failed-import", "sub-first", "after-failed-creation"])
def test_second_interpreter_is_refused(version_text, order, expected):
    facts = scenario.run_code(SUBINTERPRETER.replace("ORDER", repr(order)),
                         version_text=version_text)
    first, second = order
    if isinstance(expected[first], dict):
        assert facts[first]["type"] == expected[first]["type"]
    else:
        assert facts[first] == expected[first]
    assert facts[second] == {"type": "ImportError", "message": INTERPRETER_CHANGE}


# From 3.12 an interpreter that checks the extensions it loads reads the
# module's slot for other interpreters: one with a GIL of its own the host
# refuses itself, before the module's creation can record it; one that shares
# the GIL it leaves to the module.
HOST_REFUSED = {"type": "ImportError", "message": OWN_GIL_REFUSED}
CHECKING_CASES = [
    ("own GIL after import", ["main", "isolated"], (3, 12),
     {"main": "imported", "isolated": HOST_REFUSED}),
    ("own GIL first", ["isolated", "main"], (3, 12), {"isolated": HOST_REFUSED, "main": "imported"}),
    ("shared GIL, checked", ["main", "checking"], (3, 13),
     {"main": "imported", "checking": {"type": "ImportError", "message": INTERPRETER_CHANGE}}),
]


@pytest.mark.parametrize("order, since, expected", [c[1:] for c in CHECKING_CASES],
                         ids=[c[0] for c in CHECKING_CASES])
def test_interpreter_that_checks_extensions(order, since, expected):
    if scenario.python_version_info() < since:
        pytest.skip("no such interpreter before %d.%d" % since)
    assert scenario.run_code(SUBINTERPRETER.replace("ORDER", repr(order))) == expected


# ---------------------------------------------------------------------------
# A failed initialisation lets go of its module object.

RELEASED = FRAME_HELPERS + """
import _imp, gc, importlib.machinery, weakref
import tav
spec = importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)
mod = _imp.create_dynamic(spec)
try:
    _imp.exec_dynamic(mod)
    outcome = "initialised"
except BaseException as exc:
    outcome = describe(exc)
    del exc
registered = sys.modules.pop("tav.version", None) is mod
alive = weakref.ref(mod)
del mod
gc.collect()
emit({"outcome": outcome, "registered": registered, "released": alive() is None})
"""


def test_failed_initialisation_releases_its_module():
    facts = scenario.run_code(RELEASED, version_text=None)
    assert facts["outcome"]["entries"] == AT_WITH
    assert facts["registered"] is True
    assert facts["released"] is True


# ---------------------------------------------------------------------------
# A nested import while the body runs gets the module being initialised.

NESTED = FRAME_HELPERS + """
import builtins, importlib
import tav
real_open = builtins.open
seen = {}

def opening(*args, **kwargs):
    if "nested" not in seen:
        outer = sys.modules["tav.version"]
        del sys.modules["tav.version"]
        nested = importlib.import_module("tav.version")
        seen["nested"] = nested is outer
        seen["partial"] = sorted(k for k in ("os", "get_version_path", "version_file_path",
                                             "__version__", "__test__") if k in nested.__dict__)
    return real_open(*args, **kwargs)

builtins.open = opening
import tav.version as m
builtins.open = real_open
seen["outer"] = m is sys.modules["tav.version"]
seen["version"] = m.__version__
emit(seen)
"""


def test_nested_import_gets_the_module_being_initialised():
    assert scenario.run_code(NESTED) == {
        "nested": True,
        "partial": ["get_version_path", "os", "version_file_path"],
        "outer": True,
        "version": "1.2.3\n",
    }


# ---------------------------------------------------------------------------
# `import os`, the body's first line: sys.modules first, else the import machinery itself,
# never the replaceable __import__.  Failed attempts let the next one run.

IMPORT_OS = FRAME_HELPERS + """
import builtins, importlib, posixpath, types
import tav
real_os = sys.modules["os"]
version_file = os.path.join(package_dir(), "_version.txt")

def attempt():
    try:
        importlib.import_module("tav.version")
        return "imported", None
    except BaseException as exc:
        return describe(exc), module_frame(exc).f_globals

class Blocker:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "os":
            raise ImportError("os is blocked")
        return None

facts = {}
del sys.modules["os"]
sys.meta_path.insert(0, Blocker)
facts["blocked"], abandoned = attempt()
sys.meta_path.remove(Blocker)
facts["blocked_has_os"] = "os" in abandoned

sys.modules["os"] = None
facts["none"], abandoned = attempt()
facts["none_os"] = repr(abandoned.get("os", "missing"))

del sys.modules["os"]
seen = []
real_import = builtins.__import__
def importing(name, *args, **kwargs):
    seen.append(name)
    return real_import(name, *args, **kwargs)
builtins.__import__ = importing
real_os.rename(version_file, version_file + ".away")
facts["imported"], abandoned = attempt()
real_os.rename(version_file + ".away", version_file)
builtins.__import__ = real_import
facts["imported_os"] = (abandoned["os"] is sys.modules.get("os")
                        and abandoned["os"] is not real_os
                        and abandoned["os"].__name__ == "os")
facts["dunder_import_saw_os"] = "os" in seen

fake = types.ModuleType("os")
fake.path = posixpath
sys.modules["os"] = fake
facts["fake"], _ = attempt()
m = sys.modules["tav.version"]
sys.modules["os"] = real_os
facts["fake_used"] = m.os is fake
facts["fake_version"] = m.__version__
emit(facts)
"""


def test_import_of_os():
    facts = scenario.run_code(IMPORT_OS)
    assert facts["blocked"] == {"type": "ImportError", "message": "os is blocked",
                                "entries": AT_IMPORT_OS}
    assert facts["blocked_has_os"] is False
    # An object in sys.modules is used as it is, even None.
    assert facts["none"] == {
        "type": "AttributeError", "message": "'NoneType' object has no attribute 'path'",
        "entries": AT_VERSION_PATH + IN_BODY}
    assert facts["none_os"] == "None"
    assert facts["imported"]["entries"] == AT_WITH
    assert facts["imported_os"] is True
    assert facts["dunder_import_saw_os"] is False
    assert facts["fake"] == "imported"
    assert facts["fake_used"] is True
    assert facts["fake_version"] == "1.2.3\n"


# ---------------------------------------------------------------------------
# The builtins module is whatever sys.modules holds under "builtins".

BUILTINS_ENTRY = FRAME_HELPERS + """
import importlib, types
import tav
real_builtins = sys.modules["builtins"]
facts = {}

del sys.modules["builtins"]
try:
    importlib.import_module("tav.version")
    facts["absent"] = "imported"
except BaseException as exc:
    facts["absent"] = describe(exc)
    made = module_frame(exc).f_globals["__builtins__"]
    facts["absent_made"] = [made is sys.modules.get("builtins"), made is not real_builtins,
                            made.__name__, "open" in made.__dict__]
    del exc
sys.modules["builtins"] = real_builtins

alternative = types.ModuleType("builtins")
alternative.open = real_builtins.open
alternative.os = types.SimpleNamespace(path=types.SimpleNamespace(
    dirname=lambda p: p, join=lambda a, b: a, normpath=lambda p: "from the alternative"))
sys.modules["builtins"] = alternative
m = importlib.import_module("tav.version")
sys.modules["builtins"] = real_builtins
facts["alternative_is_builtins"] = m.__builtins__ is alternative
del m.os
facts["alternative_os"] = m.get_version_path("/a")
emit(facts)
"""


def test_builtins_come_from_sys_modules():
    facts = scenario.run_code(BUILTINS_ENTRY)
    assert facts["absent"] == {"type": "NameError", "message": vocabulary.NO_OPEN,
                               "entries": AT_IMPORT_OS}
    assert facts["absent_made"] == [True, True, "builtins", False]
    assert facts["alternative_is_builtins"] is True
    assert facts["alternative_os"] == "from the alternative"


# ---------------------------------------------------------------------------
# The version warning.

NO_WARNING = """
import warnings
warnings.simplefilter("error")
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import tav.version
emit({"warnings": [str(w.message) for w in caught], "version": tav.version.__version__})
"""


BUILT = scenario.python_version()
# Other builds of the built version: each of them (3.13: Debian 13's, pyenv's
# and unstable's patch releases).
SAME_VERSION = [python for v, python in scenario.OTHER_BUILDS if v == BUILT]
OTHER_VERSIONS = sorted(v for v in scenario.OTHER_PYTHONS if v != BUILT)


def other_interpreter(version):
    return native_interpreter(scenario.OTHER_PYTHONS[version], "TAV_OTHER_PYTHONS")


def test_no_warning_under_its_own_version():
    assert scenario.run_code(NO_WARNING) == {"warnings": [], "version": "1.2.3\n"}


@pytest.mark.parametrize("python", SAME_VERSION or [pytest.param(BUILT, marks=pytest.mark.skip(
    "no other build of this version given (TAV_OTHER_PYTHONS)"))])
def test_no_warning_under_another_build_of_its_version(python):
    python = native_interpreter(python, "TAV_OTHER_PYTHONS")
    assert scenario.run_code(NO_WARNING, python=python) == {"warnings": [], "version": "1.2.3\n"}


# Loaded into an interpreter of another version, the object loads (the
# symbols only some versions export are weak), warns, and is refused.
UNDER_ANOTHER_VERSION_HOOK = """
import os, warnings
def report(message, category, filename, lineno, file=None, line=None):
    emit({"category": category.__name__, "message": str(message)})
    os._exit(0)
warnings.showwarning = report
warnings.simplefilter("always")
import tav.version
emit("no warning")
"""

# With warnings as errors the warning is the import's failure, at every try.
UNDER_ANOTHER_VERSION_ERROR = """
import sys, warnings
warnings.simplefilter("error")
results = []
for attempt in range(2):
    try:
        import tav.version
        results.append("imported")
        break
    except BaseException as exc:
        results.append(describe(exc))
results.append("tav.version" in sys.modules)
emit(results)
"""

# With the warning shown, the import is refused after it, at every try.
UNDER_ANOTHER_VERSION_REFUSED = """
import sys, warnings
results = []
for attempt in range(2):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            import tav.version
            results.append("imported")
            break
        except BaseException as exc:
            results.append([describe(exc), [[w.category.__name__, str(w.message)] for w in caught]])
results.append("tav.version" in sys.modules)
emit(results)
"""

_other_versions = pytest.mark.parametrize("version", OTHER_VERSIONS or [
    pytest.param("none", marks=pytest.mark.skip(
        "no interpreter of another version given (TAV_OTHER_PYTHONS): the amd64 legs load "
        "their module into the others"))])


def under_other_versions(test):
    """The version tests: the run "versions" of a debug leg is these alone."""
    return pytest.mark.versions(_other_versions(test))


@under_other_versions
def test_warning_under_another_version(version):
    assert scenario.run_code(UNDER_ANOTHER_VERSION_HOOK, python=other_interpreter(version)) == {
        "category": "RuntimeWarning", "message": version_warning(BUILT, version)}


@under_other_versions
def test_warning_as_error_fails_the_import_under_another_version(version):
    failure = {"type": "RuntimeWarning", "message": version_warning(BUILT, version),
               "entries": []}
    assert scenario.run_code(UNDER_ANOTHER_VERSION_ERROR, python=other_interpreter(version)) == [
        failure, failure, False]


# A free-threaded object under a build of its own version with the GIL: no
# warning (the versions match), but the object lays every object out
# otherwise, so it refuses before it touches one, at every try.
@pytest.mark.skipif(not (scenario.FREE_THREADED and scenario.GIL_BUILD_PYTHON), reason=(
    "for a free-threaded object, with the build of its version with the GIL given "
    "(TAV_GIL_BUILD_PYTHON)"))
def test_free_threaded_object_is_refused_by_a_build_with_the_gil():
    refused = [{"type": "ImportError", "message": vocabulary.gil_build_refused(BUILT), "entries": []}, []]
    assert scenario.run_code(UNDER_ANOTHER_VERSION_REFUSED, python=native_interpreter(
        scenario.GIL_BUILD_PYTHON, "TAV_GIL_BUILD_PYTHON")) == [refused, refused, False]


@under_other_versions
def test_import_is_refused_after_the_warning_under_another_version(version):
    refused = [{"type": "ImportError", "message": version_refused(BUILT, version), "entries": []},
               [["RuntimeWarning", version_warning(BUILT, version)]]]
    assert scenario.run_code(UNDER_ANOTHER_VERSION_REFUSED, python=other_interpreter(version)) == [
        refused, refused, False]


# Every way in which the object is refused under another version leaves the
# importing thread as it was: its handled exception, its profile function and
# its dict (where ctypes keeps errno) are the host's, whose layout differs
# from the one the object is built for (tests/refusal_cases.py).
INTACT_THREAD = {"exc_info": "(None, None, None)", "profile": True,
                 "errno": refusal_cases.ERRNO, "raised": "'after'"}


def refusal_route_results(built, running):
    refused = {"type": "ImportError", "message": version_refused(built, running), "entries": []}
    warned = ["RuntimeWarning", version_warning(built, running)]
    return {
        "plain": [refused, [warned]],
        "lazy_binding": [refused, [warned]],
        # The second interpreter is refused at creation, before any version test.
        "subinterpreter": [[refused, [warned]],
                           {"type": "ImportError", "message": INTERPRETER_CHANGE}],
        # The hook runs while the first object executes, so the second one
        # meets the re-initialisation test.
        "second_object_in_hook": [refused, [warned, {"type": "RuntimeError", "message": REINIT,
                                                     "entries": []}]],
    }


# Emulated, the hook route alone: it meets the re-initialisation refusal while
# the version test's warning is shown, then the version refusal.
REFUSAL_ROUTES = (["second_object_in_hook"] if module_machine() != platform.machine()
                  else list(refusal_route_results("3.0", "3.1")))
# A free-threaded object is refused in PyInit_version, before any module
# object exists or any interpreter is recorded (it lays objects out otherwise
# than the running host): the routes through a second object or a second
# interpreter do not arise.
if scenario.FREE_THREADED:
    REFUSAL_ROUTES = [r for r in REFUSAL_ROUTES if r in ("plain", "lazy_binding")]


@under_other_versions
@pytest.mark.parametrize("route", REFUSAL_ROUTES)
def test_refusal_leaves_the_thread_intact_under_another_version(version, route):
    proc = scenario.run("refusal_cases." + route, python=other_interpreter(version),
                        expect_json=False)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert scenario.last_emitted(proc) == {
        "result": refusal_route_results(BUILT, version)[route], "thread": INTACT_THREAD}

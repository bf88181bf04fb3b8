"""The child side of tests/test_module_frame.py: each scenario one function,
run in a fresh interpreter whose package directory (sys.path[0]/tav) holds
the module (scenario.run("module_frame_cases.NAME", ...)).  Each returns a
dict of JSON-able facts; module_frame(exc) (from the vocabulary) finds the
frame whose globals are the failed module's dict.  Only the scenarios that
make the module by hand load ctypes (capi)."""
import importlib.machinery
import os
import sys
import tempfile

import subinterpreter_cases
from vocabulary import describe, module_frame


def package_dir():
    return os.path.join(sys.path[0], "tav")


def so_path():
    return os.path.join(package_dir(), "version" + importlib.machinery.EXTENSION_SUFFIXES[0])


def write_version(text):
    with open(os.path.join(package_dir(), "_version.txt"), "w") as fh:
        fh.write(text)


def find_spec():
    """The ModuleSpec that the import system finds for tav.version."""
    import tav
    return importlib.machinery.PathFinder.find_spec("tav.version", tav.__path__)


def items_but_spec(m):
    """The module's items; the import system itself rebinds __spec__ to the
    module spec of each import."""
    return [(k, v) for k, v in m.__dict__.items() if k != "__spec__"]


def same_items(now, before):
    return [k for k, _ in now] == [k for k, _ in before] and all(
        a[1] is b[1] for a, b in zip(now, before))


# ---------------------------------------------------------------------------
# A successful import, then everything that must not change it.

def fresh_import():
    import builtins
    import importlib
    import _imp
    import capi
    import tav.version as m

    path = so_path()
    facts = {
        "in_sys_modules": sys.modules.get("tav.version") is m,
        "name": m.__name__,
        "os_is_the_os_module": m.os is sys.modules["os"],
        "has_get_version_path": callable(m.__dict__.get("get_version_path")),
        "test_is_empty_dict": type(m.__test__) is dict and m.__test__ == {},
        "builtins_is_module": m.__builtins__ is builtins,
        "doc_is_none": "__doc__" in m.__dict__ and m.__doc__ is None,
        "file_is_shared_object": m.__file__ == path and os.path.isfile(path),
        "package": m.__package__,
        "has_path": "__path__" in m.__dict__,
        "loader_is_spec_loader": m.__loader__ is m.__spec__.loader,
        "version": m.__version__,
        "order": [k for k in m.__dict__ if k in
                  ("__builtins__", "os", "get_version_path", "__version__", "__test__")],
    }

    # The entry point hands back one definition, however often it is called.
    lib = capi.load(m.__file__)
    definition = lib.PyInit_version()
    facts["same_definition"] = definition == lib.PyInit_version() and bool(definition)

    snapshot = items_but_spec(m)

    # Re-import after removal from sys.modules, with _version.txt edited.
    write_version("9.9.9\n")
    del sys.modules["tav.version"]
    import tav.version as again
    facts["reimport_same_object"] = again is m
    facts["reimport_version"] = again.__version__
    facts["reimport_sys_modules"] = sys.modules["tav.version"] is m
    del sys.modules["tav.version"]
    facts["import_module_same_object"] = importlib.import_module("tav.version") is m
    facts["reimport_unchanged"] = same_items(items_but_spec(m), snapshot)

    # Executing the initialised module again changes nothing.
    facts["exec_dynamic"] = _imp.exec_dynamic(m)
    m.__spec__.loader.exec_module(m)
    facts["exec_again_unchanged"] = same_items(items_but_spec(m), snapshot)

    # Creation while the module is held hands back that object and reads no
    # attribute of the module spec besides the name the host itself reads.
    read = []

    class LoggingSpec:
        name = "tav.version"

        def __getattribute__(self, attr):
            read.append(attr)
            return object.__getattribute__(self, attr)

    facts["create_while_held_same_object"] = capi.create(definition, LoggingSpec()) is m
    facts["create_while_held_reads"] = sorted(set(read))
    facts["create_unchanged"] = same_items(items_but_spec(m), snapshot)
    return facts


# ---------------------------------------------------------------------------
# Creation alone, from hand-made specs.  Nothing is executed, so every call
# makes a new module object and the cases share one process.

class Spec:
    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Raising:
    """A spec whose attribute `bad` raises `error`; it logs every read."""

    def __init__(self, bad, error, **attrs):
        self.__dict__.update(attrs, _bad=bad, _error=error, _log=[])

    def __getattribute__(self, attr):
        if attr.startswith("_"):
            return object.__getattribute__(self, attr)
        self._log.append(attr)
        if attr == self._bad:
            raise self._error
        return object.__getattribute__(self, attr)


def creation():
    import importlib.util
    import capi
    path = so_path()
    definition = capi.definition(path)
    loader = object()
    search = ["/somewhere"]
    located = importlib.util.spec_from_file_location("tav.version", path)
    specs = {
        "file location": located,
        "all none": Spec(name="tav.version", loader=None, origin=None, parent=None,
                         submodule_search_locations=None),
        "search locations": Spec(name="tav.version", loader=loader, origin="/x/version.so",
                                 parent="tav", submodule_search_locations=search),
        "name only": Spec(name="tav.version"),
        "other name": Spec(name="elsewhere.version", loader=loader, origin="/y/v.so",
                           parent="elsewhere", submodule_search_locations=None),
        "origin raises": Raising("origin", ValueError("no origin"), name="tav.version",
                                 loader=loader, parent="tav", submodule_search_locations=None),
        "parent raises attribute error": Raising(
            "parent", AttributeError("no parent"), name="tav.version", loader=loader,
            origin="/z/v.so", submodule_search_locations=search),
        "read order": Raising(None, None, name="tav.version", loader=loader, origin="/o/v.so",
                              parent="tav", submodule_search_locations=None),
    }

    def value(v):
        if v is loader:
            return "<LOADER>"
        if v is search:
            return "<PATH>"
        if v is located.loader:
            return "<LOCATED.loader>"
        if v is None or isinstance(v, str):
            return v
        return repr(v)

    results = {}
    made = []
    for case, spec in specs.items():
        try:
            mod = capi.create(definition, spec)
        except Exception as exc:
            result = describe(exc)
        else:
            made.append(mod)
            result = {k: value(v) for k, v in mod.__dict__.items() if k != "__spec__"}
        if isinstance(spec, Raising):
            result["reads"] = [a for a in spec._log if a != "name"]
        results[case] = result
    results["all distinct"] = len({id(m) for m in made}) == len(made)
    results["so_path"] = path
    return results


# ---------------------------------------------------------------------------
# Two module objects made before either ran: only the first is initialised.

def second_module():
    import _imp
    spec = find_spec()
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
    facts["first_untouched"] = same_items(list(first.__dict__.items()), snapshot)
    facts["sys_modules_first"] = sys.modules.get("tav.version") is first
    import tav.version as imported
    facts["import_gives_first"] = imported is first
    facts["first_exec_again"] = _imp.exec_dynamic(first)
    facts["version"] = first.__version__
    return facts


# ---------------------------------------------------------------------------
# A failed import leaves nothing that blocks the next one.

def failed_then_retry():
    import tav  # noqa: F401
    facts = {}
    try:
        import tav.version
        facts["first"] = "imported"
    except BaseException as exc:
        facts["first"] = describe(exc)
        abandoned = module_frame(exc).f_globals
    facts["abandoned_has"] = sorted(k for k in ("os", "get_version_path", "__version__",
                                                "__test__") if k in abandoned)
    facts["left_in_sys_modules"] = "tav.version" in sys.modules
    write_version("2.0\n")
    import tav.version as m
    facts["retry_new_module"] = m.__dict__ is not abandoned
    facts["retry_version"] = m.__version__
    facts["retry_sys_modules"] = sys.modules["tav.version"] is m
    return facts


def retry_during_call():
    """A call of a failed import's function that runs a successful retry
    midway (see the test)."""
    import types
    try:
        import tav.version  # noqa: F401
    except FileNotFoundError as exc:
        old_globals = module_frame(exc).f_globals
    old_function = old_globals["get_version_path"]
    write_version("2.0\n")

    class RetryOnHash:
        def __hash__(self):
            import tav.version  # noqa: F401
            return 1

    fake_path = types.SimpleNamespace(dirname=lambda p: RetryOnHash(), join={}.setdefault,
                                      normpath=lambda p: p)
    old_globals["os"] = types.SimpleNamespace(path=fake_path)
    result = old_function("/a/b")
    return {"result": result, "retried": sys.modules["tav.version"].__version__}


# ---------------------------------------------------------------------------
# The sys.modules entry under "tav.version".

def occupied():
    import importlib.util
    spec = find_spec()
    placeholder = object()
    sys.modules["tav.version"] = placeholder
    m = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(m)
    return {"kept": sys.modules["tav.version"] is placeholder, "version": m.__version__}


def other_name():
    import _imp
    import importlib.util
    spec = importlib.util.spec_from_file_location("elsewhere.version", so_path())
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
    write_version("3.0\n")
    second = _imp.create_dynamic(spec)
    facts["second_new"] = second is not first
    facts["second_exec"] = _imp.exec_dynamic(second)
    facts["second_version"] = second.__version__
    facts["entry_not_replaced"] = sys.modules.get("tav.version") is first
    return facts


# ---------------------------------------------------------------------------
# No built-in open: the import fails before the body runs.

def no_open():
    import builtins
    import tav  # noqa: F401
    del builtins.open
    facts = {}
    try:
        import tav.version  # noqa: F401
        facts["import"] = "imported"
    except BaseException as exc:
        facts["import"] = describe(exc)
        abandoned = module_frame(exc).f_globals
        facts["abandoned_has_os"] = "os" in abandoned
        facts["abandoned_builtins"] = abandoned.get("__builtins__") is builtins
    return facts


# ---------------------------------------------------------------------------
# One interpreter per process.

def sub_interpreters():
    """The module of sub-interpreters, and how to make one that shares the
    GIL (as every one did in 3.11): the host then leaves the refusal to the
    module.  (An isolated one, with a GIL of its own, is refused by the host
    itself from 3.12 on.)"""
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
    return interpreters, new_interpreter


def failed_create():
    """A creation that fails after it obtained the interpreter id."""
    import capi

    class OriginRaises:
        name = "tav.version"
        loader = None

        @property
        def origin(self):
            raise ValueError("no origin")

    try:
        capi.create(capi.definition(so_path()), OriginRaises())
        return "created"
    except BaseException as exc:
        return describe(exc)


def second_interpreter(order):
    """Imports in the main interpreter and in sub-interpreters, in `order`:
    "main", "sub" (one that shares the GIL), "create" (a failed creation in
    the main one), "isolated" (3.12 on: one with a GIL of its own), "checking"
    (3.13 on: one that shares the GIL, yet checks the extensions it loads)."""
    interpreters, new_interpreter = sub_interpreters()
    out = os.path.join(tempfile.mkdtemp(), "sub.json")

    def sub_import(make=new_interpreter):
        return subinterpreter_cases.run(lambda program: interpreters.run_string(make(), program),
                                        sys.path[0], out)

    def checking():
        config = interpreters.new_config("legacy", check_multi_interp_extensions=True)
        return sub_import(lambda: interpreters.create(config))

    routes = {"main": subinterpreter_cases.import_outcome, "sub": sub_import, "create": failed_create,
              "isolated": lambda: sub_import(interpreters.create), "checking": checking}
    return {who: routes[who]() for who in order}


# ---------------------------------------------------------------------------
# A failed initialisation lets go of its module object.

def released():
    import _imp
    import gc
    import weakref
    mod = _imp.create_dynamic(find_spec())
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
    return {"outcome": outcome, "registered": registered, "released": alive() is None}


# ---------------------------------------------------------------------------
# A nested import while the body runs gets the module being initialised.

def nested():
    import builtins
    import importlib
    import tav  # noqa: F401
    real_open = builtins.open
    seen = {}

    def opening(*args, **kwargs):
        if "nested" not in seen:
            outer = sys.modules["tav.version"]
            del sys.modules["tav.version"]
            inner = importlib.import_module("tav.version")
            seen["nested"] = inner is outer
            seen["partial"] = sorted(k for k in ("os", "get_version_path", "version_file_path",
                                                 "__version__", "__test__")
                                     if k in inner.__dict__)
        return real_open(*args, **kwargs)

    builtins.open = opening
    import tav.version as m
    builtins.open = real_open
    seen["outer"] = m is sys.modules["tav.version"]
    seen["version"] = m.__version__
    return seen


# ---------------------------------------------------------------------------
# `import os`, the body's first line: sys.modules first, else the import
# machinery itself, never the replaceable __import__.

class Blocker:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == "os":
            raise ImportError("os is blocked")
        return None


def attempt_import():
    """(outcome, the failed module's globals or None) of an import."""
    import importlib
    try:
        importlib.import_module("tav.version")
        return "imported", None
    except BaseException as exc:
        return describe(exc), module_frame(exc).f_globals


def import_of_os():
    import builtins
    import posixpath
    import types
    import tav  # noqa: F401
    real_os = sys.modules["os"]
    version_file = os.path.join(package_dir(), "_version.txt")

    facts = {}
    del sys.modules["os"]
    sys.meta_path.insert(0, Blocker)
    facts["blocked"], abandoned = attempt_import()
    sys.meta_path.remove(Blocker)
    facts["blocked_has_os"] = "os" in abandoned

    sys.modules["os"] = None
    facts["none"], abandoned = attempt_import()
    facts["none_os"] = repr(abandoned.get("os", "missing"))

    del sys.modules["os"]
    seen = []
    real_import = builtins.__import__

    def importing(name, *args, **kwargs):
        seen.append(name)
        return real_import(name, *args, **kwargs)

    builtins.__import__ = importing
    real_os.rename(version_file, version_file + ".away")
    facts["imported"], abandoned = attempt_import()
    real_os.rename(version_file + ".away", version_file)
    builtins.__import__ = real_import
    facts["imported_os"] = (abandoned["os"] is sys.modules.get("os")
                            and abandoned["os"] is not real_os
                            and abandoned["os"].__name__ == "os")
    facts["dunder_import_saw_os"] = "os" in seen

    fake = types.ModuleType("os")
    fake.path = posixpath
    sys.modules["os"] = fake
    facts["fake"], _ = attempt_import()
    m = sys.modules["tav.version"]
    sys.modules["os"] = real_os
    facts["fake_used"] = m.os is fake
    facts["fake_version"] = m.__version__
    return facts


# ---------------------------------------------------------------------------
# The builtins module is whatever sys.modules holds under "builtins".

def builtins_entry():
    import importlib
    import types
    import tav  # noqa: F401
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
    return facts


# ---------------------------------------------------------------------------
# The version warning.

def no_warning():
    """With warnings as errors, the import records none."""
    import warnings
    warnings.simplefilter("error")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import tav.version
    return {"warnings": [str(w.message) for w in caught], "version": tav.version.__version__}


def warning_shown():
    """The first warning shown, as the hook sees it; the process ends there."""
    import warnings
    from child import emit

    def report(message, category, filename, lineno, file=None, line=None):
        emit({"category": category.__name__, "message": str(message)})
        os._exit(0)

    warnings.showwarning = report
    warnings.simplefilter("always")
    import tav.version  # noqa: F401
    return "no warning"


def warning_as_error():
    """With warnings as errors: the outcome of two tries, then whether the
    module stayed in sys.modules."""
    import warnings
    warnings.simplefilter("error")
    results = []
    for _ in range(2):
        try:
            import tav.version  # noqa: F401
            results.append("imported")
            break
        except BaseException as exc:
            results.append(describe(exc))
    results.append("tav.version" in sys.modules)
    return results


def refused_after_warning():
    """With the warning shown: each of two tries' outcome with the warnings
    recorded, then whether the module stayed in sys.modules."""
    import warnings
    results = []
    for _ in range(2):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import tav.version  # noqa: F401
                results.append("imported")
                break
            except BaseException as exc:
                results.append([describe(exc),
                                [[w.category.__name__, str(w.message)] for w in caught]])
    results.append("tav.version" in sys.modules)
    return results

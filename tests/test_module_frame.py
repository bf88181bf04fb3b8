"""Import of tav.version: creation from the import spec, initialisation once per
process, refusals, and the version warning.  Every scenario is a fresh
interpreter with its own package directory."""
import os
import platform
import re

import typing

import pytest

import machines
import refusal_cases
import scenario
import vocabulary
from vocabulary import (AT_IMPORT_OS, AT_VERSION_PATH, AT_WITH, IN_BODY, INTERPRETER_CHANGE,
                        OWN_GIL_REFUSED, REINIT, free_threaded_refused, gil_build_refused, raised,
                        version_refused, version_warning)


def module_machine():
    return machines.machine_name(scenario.MODULE)


def is_debug_suffix(name):
    return re.search(r"\.cpython-\d+t?d-", name) is not None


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


# ---------------------------------------------------------------------------
# A successful import, then everything that must not change it.

@pytest.fixture(scope="module")
def fresh():
    return scenario.run("module_frame_cases.fresh_import", version_text="1.2.3\n")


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

@pytest.fixture(scope="module")
def creation():
    return scenario.run("module_frame_cases.creation")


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

def test_second_module_object_is_refused():
    facts = scenario.run("module_frame_cases.second_module")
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

def test_failed_import_does_not_block_a_retry():
    facts = scenario.run("module_frame_cases.failed_then_retry", version_text=None)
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
def test_retry_during_a_call_keeps_the_call_arguments_alive():
    assert scenario.run("module_frame_cases.retry_during_call", version_text=None) == {
        "result": "_version.txt", "retried": "2.0\n"}


# ---------------------------------------------------------------------------
# The sys.modules entry under "tav.version".

def test_existing_sys_modules_entry_is_left_alone():
    assert scenario.run("module_frame_cases.occupied") == {"kept": True, "version": "1.2.3\n"}


def test_module_of_another_name_registers_as_tav_version():
    facts = scenario.run("module_frame_cases.other_name", version_text=None)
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

def test_missing_builtin_open_fails_at_import_os():
    assert scenario.run("module_frame_cases.no_open") == {
        "import": {"type": "NameError", "message": vocabulary.NO_OPEN,
                   "entries": AT_IMPORT_OS},
        "abandoned_has_os": False,
        "abandoned_builtins": True,
    }


# ---------------------------------------------------------------------------
# One interpreter per process.

@pytest.mark.parametrize("version_text, order, expected", [
    ("1.2.3\n", ["main", "sub"], {"main": "imported"}),
    (None, ["main", "sub"], {"main": {"type": "FileNotFoundError"}}),
    ("1.2.3\n", ["sub", "main"], {"sub": "imported"}),
    ("1.2.3\n", ["create", "sub"], {"create": {"type": "ValueError"}}),
], ids=["after-import", "after-failed-import", "sub-first", "after-failed-creation"])
def test_second_interpreter_is_refused(version_text, order, expected):
    facts = scenario.run("module_frame_cases.second_interpreter", order=order,
                         version_text=version_text)
    first, second = order
    if isinstance(expected[first], dict):
        assert facts[first]["type"] == expected[first]["type"]
    else:
        assert facts[first] == expected[first]
    assert facts[second] == raised("ImportError", INTERPRETER_CHANGE)


# From 3.12 an interpreter that checks the extensions it loads reads the
# module's slot for other interpreters: one with a GIL of its own the host
# refuses itself, before the module's creation can record it; one that shares
# the GIL it leaves to the module.
HOST_REFUSED = raised("ImportError", OWN_GIL_REFUSED)
CHECKING_CASES = [
    ("own GIL after import", ["main", "isolated"], (3, 12),
     {"main": "imported", "isolated": HOST_REFUSED}),
    ("own GIL first", ["isolated", "main"], (3, 12), {"isolated": HOST_REFUSED, "main": "imported"}),
    ("shared GIL, checked", ["main", "checking"], (3, 13),
     {"main": "imported", "checking": raised("ImportError", INTERPRETER_CHANGE)}),
]


@pytest.mark.parametrize("order, since, expected", [c[1:] for c in CHECKING_CASES],
                         ids=[c[0] for c in CHECKING_CASES])
def test_interpreter_that_checks_extensions(order, since, expected):
    if scenario.python_version_info() < since:
        pytest.skip("no such interpreter before %d.%d" % since)
    assert scenario.run("module_frame_cases.second_interpreter", order=order) == expected


# ---------------------------------------------------------------------------
# A failed initialisation lets go of its module object.

def test_failed_initialisation_releases_its_module():
    facts = scenario.run("module_frame_cases.released", version_text=None)
    assert facts["outcome"]["entries"] == AT_WITH
    assert facts["registered"] is True
    assert facts["released"] is True


# ---------------------------------------------------------------------------
# A nested import while the body runs gets the module being initialised.

def test_nested_import_gets_the_module_being_initialised():
    assert scenario.run("module_frame_cases.nested") == {
        "nested": True,
        "partial": ["get_version_path", "os", "version_file_path"],
        "outer": True,
        "version": "1.2.3\n",
    }


# ---------------------------------------------------------------------------
# `import os`, the body's first line: sys.modules first, else the import machinery itself,
# never the replaceable __import__.  Failed attempts let the next one run.

def test_import_of_os():
    facts = scenario.run("module_frame_cases.import_of_os")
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

def test_builtins_come_from_sys_modules():
    facts = scenario.run("module_frame_cases.builtins_entry")
    assert facts["absent"] == {"type": "NameError", "message": vocabulary.NO_OPEN,
                               "entries": AT_IMPORT_OS}
    assert facts["absent_made"] == [True, True, "builtins", False]
    assert facts["alternative_is_builtins"] is True
    assert facts["alternative_os"] == "from the alternative"


# ---------------------------------------------------------------------------
# The version warning.

BUILT = scenario.python_version()
# Other builds of the built version: each of them (3.13: Debian 13's, pyenv's
# and unstable's patch releases).
SAME_VERSION = [python for v, python in scenario.OTHER_BUILDS if v == BUILT]
OTHER_VERSIONS = sorted(v for v in scenario.OTHER_PYTHONS if v != BUILT)


def test_no_warning_under_its_own_version():
    assert scenario.run("module_frame_cases.no_warning") == {"warnings": [], "version": "1.2.3\n"}


@pytest.mark.parametrize("python", SAME_VERSION or [pytest.param(BUILT, marks=pytest.mark.skip(
    "no other build of this version given (TAV_OTHER_PYTHONS)"))])
def test_no_warning_under_another_build_of_its_version(python):
    python = native_interpreter(python, "TAV_OTHER_PYTHONS")
    assert scenario.run("module_frame_cases.no_warning", python=python) == {
        "warnings": [], "version": "1.2.3\n"}


# Every interpreter given here that the object under test is not built for:
# the other versions' builds of its kind (release or debug), and across the
# free-threaded boundary, the free-threaded build of its kind for an object
# with the GIL, the build with the GIL of its own version for a free-threaded
# object (the others' builds are of other versions). The object loads in each
# (the symbols only some of them export are weak), warns where the minor
# versions differ, and is refused with an ImportError that names what it is
# built for: with warnings as errors the warning is the import's failure, and
# with the warning shown the import is refused after it, at every try.
class ForeignBuild(typing.NamedTuple):
    id: str
    python: str
    setting: str  # the setting that names it
    version: str  # its minor version
    refusal: str  # the ImportError's message
    # Whether it lays objects out otherwise than the build of the object (one
    # free-threaded, the other not): the object then refuses it in
    # PyInit_version, before any module object exists.
    other_layout: bool

    def warnings(self):
        """The warnings its import records: the version warning where the
        minor versions differ."""
        if self.version == BUILT:
            return []
        return [["RuntimeWarning", version_warning(BUILT, self.version)]]


def foreign_builds():
    builds = [ForeignBuild(v, scenario.OTHER_PYTHONS[v], "TAV_OTHER_PYTHONS", v,
                           version_refused(BUILT, v), scenario.FREE_THREADED)
              for v in OTHER_VERSIONS]
    if scenario.FREE_THREADED and scenario.GIL_BUILD_PYTHON:
        builds.append(ForeignBuild(BUILT + " with the GIL", scenario.GIL_BUILD_PYTHON,
                                   "TAV_GIL_BUILD_PYTHON", BUILT, gil_build_refused(BUILT), True))
    python = scenario.FREE_THREADED_PYTHON
    if not scenario.FREE_THREADED and python and os.access(python, os.X_OK):
        running = scenario.python_version(python)
        builds.append(ForeignBuild("free-threaded " + running, python,
                                   "TAV_FREE_THREADED_PYTHON", running,
                                   free_threaded_refused(BUILT, running), True))
    return builds


FOREIGN_BUILDS = foreign_builds()


def under_foreign_builds(builds, *names):
    """The version tests, one per build in `builds` (or per tuple of a build
    and further parameters `names`): the run "versions" of a debug leg is
    these alone."""
    if not builds:
        builds = [pytest.param(*[None] * (1 + len(names)), marks=pytest.mark.skip(
            "no other interpreter given (TAV_OTHER_PYTHONS, TAV_GIL_BUILD_PYTHON, "
            "TAV_FREE_THREADED_PYTHON): the amd64 legs load their module into the others"))]
    elif names:
        builds = [pytest.param(*row, id="-".join([row[0].id, *row[1:]])) for row in builds]
    else:
        builds = [pytest.param(b, id=b.id) for b in builds]
    parametrize = pytest.mark.parametrize(",".join(["build", *names]), builds)
    return lambda test: pytest.mark.versions(parametrize(test))


def foreign_build(build):
    return native_interpreter(build.python, build.setting)


@under_foreign_builds([b for b in FOREIGN_BUILDS if b.version != BUILT])
def test_warning_under_a_foreign_build(build):
    assert scenario.run("module_frame_cases.warning_shown", python=foreign_build(build)) == {
        "category": "RuntimeWarning", "message": version_warning(BUILT, build.version)}


@under_foreign_builds(FOREIGN_BUILDS)
def test_warning_as_error_fails_the_import_under_a_foreign_build(build):
    # Where the versions agree there is no warning: the refusal stands.
    if build.warnings():
        failure = {"type": "RuntimeWarning", "message": build.warnings()[0][1], "entries": []}
    else:
        failure = {"type": "ImportError", "message": build.refusal, "entries": []}
    assert scenario.run("module_frame_cases.warning_as_error", python=foreign_build(build)) == [
        failure, failure, False]


def rename_to_plain_so(pkg):
    """Leaves the object as version.so, a name every interpreter imports."""
    (module,) = pkg.glob("version.*")
    module.rename(pkg / "version.so")


# Under the file name the interpreter looks for first, and renamed to the
# plain .so that every interpreter takes: how an object of another build gets
# imported at all (its own name is not among the others' suffixes).
@under_foreign_builds(FOREIGN_BUILDS)
@pytest.mark.parametrize("setup", [None, rename_to_plain_so], ids=["own suffix", "renamed .so"])
def test_import_is_refused_after_the_warning_under_a_foreign_build(build, setup):
    refused = [{"type": "ImportError", "message": build.refusal, "entries": []}, build.warnings()]
    assert scenario.run("module_frame_cases.refused_after_warning", python=foreign_build(build),
                        setup=setup) == [refused, refused, False]


# Every way in which the object is refused under a foreign build leaves the
# importing thread as it was: its handled exception, its profile function and
# its dict (where ctypes keeps errno) are the host's, whose layout differs
# from the one the object is built for (tests/refusal_cases.py).
INTACT_THREAD = {"exc_info": "(None, None, None)", "profile": True,
                 "errno": refusal_cases.ERRNO, "raised": "'after'"}


def refusal_route_results(refusal, warnings):
    refused = {"type": "ImportError", "message": refusal, "entries": []}
    return {
        "plain": [refused, warnings],
        "lazy_binding": [refused, warnings],
        # The second interpreter is refused at creation, before any version test.
        "subinterpreter": [[refused, warnings],
                           raised("ImportError", INTERPRETER_CHANGE)],
        # The hook runs while the first object executes, so the second one
        # meets the re-initialisation test.
        "second_object_in_hook": [refused, warnings + [{"type": "RuntimeError", "message": REINIT,
                                                        "entries": []}]],
    }


# An interpreter that lays objects out otherwise than the object's build
# refuses it in PyInit_version, before any module object exists or any
# interpreter is recorded: the routes through a second object or a second
# interpreter do not arise.
ROUTES_BEFORE_ANY_MODULE = ["plain", "lazy_binding"]


def refusal_routes(build):
    """The routes taken under `build`. Emulated, one: the hook route, which
    meets the re-initialisation refusal while the version test's warning is
    shown, then the version refusal; under a build of the other layout, where
    that route does not arise, the plain one."""
    if build.other_layout:
        routes = ROUTES_BEFORE_ANY_MODULE
    else:
        routes = list(refusal_route_results("", []))
    if module_machine() == platform.machine():
        return routes
    return routes[:1] if build.other_layout else ["second_object_in_hook"]


@under_foreign_builds([(b, r) for b in FOREIGN_BUILDS for r in refusal_routes(b)], "route")
def test_refusal_leaves_the_thread_intact_under_a_foreign_build(build, route):
    proc = scenario.run("refusal_cases." + route, python=foreign_build(build), expect_json=False)
    assert (proc.returncode, proc.stderr) == (0, ""), proc.stderr
    assert scenario.last_emitted(proc) == {
        "result": refusal_route_results(build.refusal, build.warnings())[route],
        "thread": INTACT_THREAD}

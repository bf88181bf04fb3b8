import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import runs  # noqa: E402
import scenario  # noqa: E402

# A leg is an interpreter and the module built for it, named "VERSION ARCH
# KIND" as in scripts/hosts.sh; plain pytest tests Debian's python3.11.
DEFAULT_LEG = "3.11 amd64 release"

# The runs of the suite that a leg can make (--runs), each a marker too, are
# the table of tests/runs.py. Each reliability file needs a build or an
# interpreter of its own, so it belongs to its run alone.
RUNS = {run.name: run.about for run in runs.RUNS}


def pytest_addoption(parser):
    group = parser.getgroup("tav", "the leg under test")
    group.addoption("--leg", default=DEFAULT_LEG, metavar="'VERSION ARCH KIND'",
                    help="the leg's name, shown in every test id (default %r); TAV_MODULE and "
                         "TAV_PYTHON name its object and interpreter" % DEFAULT_LEG)
    group.addoption("--runs", default="suite", metavar="RUN,...",
                    help="the runs to make, comma-separated, of: %s (default suite)"
                         % ", ".join(RUNS))


def chosen_runs(config):
    names = [name for name in config.getoption("--runs").split(",") if name]
    unknown = [name for name in names if name not in RUNS]
    if unknown or not names:
        raise pytest.UsageError("--runs takes some of %s, not %r"
                                % (", ".join(RUNS), config.getoption("--runs")))
    return set(names)


def pytest_configure(config):
    if not scenario.MODULE or not os.path.exists(scenario.MODULE):
        raise pytest.UsageError(
            "TAV_MODULE must name the built shared object (scripts/test-leg sets it)")
    leg = config.getoption("--leg")
    if len(leg.split()) != 3:
        raise pytest.UsageError("--leg takes 'VERSION ARCH KIND', not %r" % leg)
    # The scenarios' children read it too (vocabulary.leg_version).
    os.environ["TAV_LEG"] = leg
    chosen_runs(config)
    for run, about in RUNS.items():
        config.addinivalue_line("markers", "%s: %s" % (run, about))


def pytest_report_header(config):
    return "leg %s, runs %s" % (config.getoption("--leg"), config.getoption("--runs"))


def run_of_file(path):
    """The reliability run that a test file belongs to, else None."""
    if path.parent.name == "reliability":
        return runs.RUN_OF_FILE.get(path.name)
    return None


def pytest_ignore_collect(collection_path, config):
    # A file outside the chosen runs is not even imported: a reliability file
    # may need what only its own leg has.
    chosen = chosen_runs(config)
    run = run_of_file(collection_path)
    if run is not None:
        return True if run not in chosen else None
    if (collection_path.parent.name != "reliability" and collection_path.suffix == ".py"
            and collection_path.name.startswith("test_") and not chosen & runs.MAIN_SUITE_RUNS):
        return True
    return None


@pytest.hookimpl(tryfirst=True)
def pytest_collection_modifyitems(config, items):
    """Marks each test with its runs (before -m reads the markers) and
    deselects those outside the chosen runs."""
    chosen = chosen_runs(config)
    kept, dropped = [], []
    for item in items:
        run = run_of_file(item.path)
        if run is not None:
            item.add_marker(run)
        elif item.path.parent.name == "reliability":
            raise pytest.UsageError("%s belongs to no run: add it to tests/runs.py" % item.path)
        else:
            item.add_marker("suite")
        marked = {mark.name for mark in item.iter_markers() if mark.name in RUNS}
        (kept if marked & chosen else dropped).append(item)
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = kept


def pytest_generate_tests(metafunc):
    # Every test takes the leg (an autouse fixture), so that its id names it
    # and -k selects by it: test_call[3.14 arm64 release-two positional].
    if "leg" in metafunc.fixturenames:
        leg = metafunc.config.getoption("--leg")
        metafunc.parametrize("leg", [leg], ids=[leg], indirect=True, scope="session")


@pytest.fixture(scope="session", autouse=True)
def leg(request):
    """The leg under test, "VERSION ARCH KIND" (--leg)."""
    return request.param

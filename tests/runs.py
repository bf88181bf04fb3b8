"""The runs of the suite, a line each, read by tests/conftest.py (--runs, the
markers), scripts/hosts.sh (leg_runs), scripts/test-asan, scripts/test-threads
and scripts/mutate (the legs it names): adding a run is one line of TABLE.

  python3 tests/runs.py CLASS...   the runs that legs of those classes make, comma-separated

Columns:
  run       its name: a word of --runs and a pytest marker
  legs      the classes of leg that make it, comma-separated:
              release         every release leg (scripts/test-leg)
              debug           every debug leg
              packaged-debug  the debug legs of Debian's interpreters, not the
                              one built here (3.13t: under it the host's own
                              PyList_New releases stale pointers when it cannot
                              allocate a list's items; scripts/hosts.sh)
              asan            the sanitizer legs (scripts/test-asan)
              threads         3.11's thread legs (scripts/test-threads)
              free-threaded   a free-threaded version's thread legs
                              (scripts/test-threads 3.13t, under ThreadSanitizer too)
  mutation  the leg that scripts/mutate names for it on a debug leg ("refcount",
            "3.14-refcount"), which selects every run of that name by marker;
            - where a run is not named alone (a release leg is one leg, named
            by its version)
  files     the files of tests/reliability that hold it, comma-separated; - for
            the runs of the main suite (tests/test_*.py), chosen by marker
  about     the rest of the line: what it tests
"""
import collections
import sys

TABLE = """
suite     release,asan                 -         -                                                the main suite, every test outside tests/reliability
refcount  debug                        refcount  test_refcount_calls.py,test_refcount_imports.py  reference totals of every call and import path (debug interpreter)
hostile   debug,asan                   refcount  test_hostile_input.py                            bad input at import
nomemory  packaged-debug               nomemory  test_alloc_failure.py                            injected allocation failure (debug interpreter)
windows   debug                        windows   test_hit_windows.py                              a free-threaded hit's windows, opened by gdb (debug build)
versions  debug                        versions  -                                                the module loaded into interpreters of other versions
threads   asan,threads,free-threaded   -         test_concurrent_calls.py                         calls from several threads
stress    free-threaded                -         test_stress.py                                   free-threaded stress
asan      asan                         -         test_sanitizer_canary.py                         the sanitizer leg's own canary
"""

Run = collections.namedtuple("Run", "name legs mutation files about")


def _run(line):
    name, legs, mutation, files, about = line.split(None, 4)
    return Run(name, tuple(legs.split(",")), None if mutation == "-" else mutation,
               () if files == "-" else tuple(files.split(",")), about)


# In the table's order, which is the order of a leg's --runs.
RUNS = [_run(line) for line in TABLE.splitlines() if line.strip()]
NAMES = [run.name for run in RUNS]
# Each file of tests/reliability, and the run it belongs to.
RUN_OF_FILE = {path: run.name for run in RUNS for path in run.files}
# The runs whose tests are in the main suite's files.
MAIN_SUITE_RUNS = {run.name for run in RUNS if not run.files}


def runs_for(*classes):
    """The names of the runs that legs of any of these classes make."""
    return [run.name for run in RUNS if set(run.legs) & set(classes)]


if __name__ == "__main__":
    print(",".join(runs_for(*sys.argv[1:])))

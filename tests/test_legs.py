"""How the suite names and selects a leg: --leg puts the leg's name in every
test id (so -k selects by it), --runs chooses the runs, -m narrows them.
Each case collects the suite in a pytest process of its own."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import runs

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "scripts"))
import mutants  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent

REFCOUNT = {"tests/reliability/test_refcount_calls.py", "tests/reliability/test_refcount_imports.py"}
HOSTILE = {"tests/reliability/test_hostile_input.py"}
NOMEMORY = {"tests/reliability/test_alloc_failure.py"}
SUITE = {str(path.relative_to(ROOT)) for path in (ROOT / "tests").glob("test_*.py")}


def collect(*args):
    """The node ids that pytest collects with these arguments, and its exit status."""
    # The sanitizer leg preloads its runtimes for the interpreters under test,
    # not for pytest itself.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q",
                           "--collect-only", *args], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=120)
    ids = [line for line in proc.stdout.splitlines() if "::" in line]
    return ids, proc


@pytest.mark.parametrize("args, files", [
    pytest.param(["--runs", "suite"], SUITE, id="suite"),
    pytest.param(["--runs", "nomemory"], NOMEMORY, id="nomemory"),
    pytest.param(["--runs", "refcount,hostile"], REFCOUNT | HOSTILE, id="refcount and hostile"),
    pytest.param(["--runs", "refcount,hostile,nomemory", "-m", "nomemory"], NOMEMORY,
                 id="one run of a debug leg"),
    pytest.param(["--runs", "refcount,hostile,nomemory", "-m", "refcount"], REFCOUNT,
                 id="refcount alone"),
    pytest.param(["--runs", "versions"], {"tests/test_module_frame.py"}, id="versions"),
    pytest.param(["--runs", "threads,stress"], {"tests/reliability/test_concurrent_calls.py",
                                                "tests/reliability/test_stress.py"},
                 id="threads and stress"),
    pytest.param(["--runs", "suite", "tests/test_references.py"], {"tests/test_references.py"},
                 id="a path"),
])
def test_runs_choose_the_files(args, files):
    ids, proc = collect("--leg", "3.14 arm64 release", *args)
    assert proc.returncode == 0, proc.stdout[-2000:] + proc.stderr[-2000:]
    assert {i.split("::")[0] for i in ids} == files
    # Each id names the leg among its parameters.
    assert [i for i in ids if not re.search(r"[\[-]3\.14 arm64 release[\]-]", i)] == []


def test_versions_are_the_tests_of_other_builds():
    ids, proc = collect("--runs", "versions")
    assert proc.returncode == 0, proc.stderr
    assert ids and [i for i in ids if "_under_a_foreign_build[" not in i] == []


@pytest.mark.parametrize("name, selected", [
    pytest.param("3.14 arm64 release", True, id="the leg"),
    pytest.param("3.14 amd64 release", False, id="another arch"),
    pytest.param("3.11 arm64 debug", False, id="another version")])
def test_k_selects_by_the_legs_name(name, selected):
    every, _ = collect("--leg", name, "tests/test_references.py")
    ids, proc = collect("--leg", name, "-k", "3.14 and arm64", "tests/test_references.py")
    assert every
    if selected:
        assert (proc.returncode, ids) == (0, every)
    else:
        # pytest's status for "no tests collected"
        assert (proc.returncode, ids) == (5, [])


# The runs in the order of their table, as the message lists them.
RUN_NAMES = ", ".join(runs.NAMES)


@pytest.mark.parametrize("args, message", [
    pytest.param(["--runs", "refcount,memory"],
                 "--runs takes some of %s, not 'refcount,memory'" % RUN_NAMES, id="unknown run"),
    pytest.param(["--runs", ""], "--runs takes some of %s, not ''" % RUN_NAMES, id="no run"),
    pytest.param(["--leg", "3.14 arm64"], "--leg takes 'VERSION ARCH KIND', not '3.14 arm64'",
                 id="two words"),
])
def test_a_wrong_leg_or_run_is_refused(args, message):
    ids, proc = collect(*args)
    assert (proc.returncode, ids) == (4, [])
    assert "ERROR: " + message in proc.stderr


def mutation_legs(root):
    """The legs that `scripts/mutate --list` names in the tree at `root`."""
    proc = subprocess.run([sys.executable, str(root / "scripts" / "mutate"), "--list"], cwd=root,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    return proc.stdout.split("\nlegs (", 1)[1].splitlines()[1:]


def test_a_new_run_keeps_every_leg_of_the_mutation_command(tmp_path):
    """A run added to the release legs is one line of tests/runs.py, and the
    mutation command still names every leg, each with its command."""
    for part in ("scripts", "tests/runs.py"):
        copy = shutil.copytree if (ROOT / part).is_dir() else shutil.copy
        (tmp_path / part).parent.mkdir(parents=True, exist_ok=True)
        copy(ROOT / part, tmp_path / part)
    table = tmp_path / "tests" / "runs.py"
    text = table.read_text()
    table.write_text(text.replace('"""\n\nRun =', 'fuzz release - test_fuzz.py fuzzed input\n"""\n\nRun =', 1))
    made = subprocess.run([sys.executable, str(table), "release"], capture_output=True, text=True)
    assert made.stdout.split() == ["suite,fuzz"]
    legs = mutation_legs(ROOT)
    named = {leg for mutant in mutants.MUTANTS for leg in mutant.legs}
    assert named <= {line.split()[0] for line in legs}
    assert mutation_legs(tmp_path) == legs

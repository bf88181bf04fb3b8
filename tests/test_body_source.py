"""The ten Python lines that the module implements are written once, in
src/module/body.py; the build reads the line numbers of their statements from
there (src/module/body_lines.py), and the code object's line table is encoded
from those.  So the module's traceback entries and code object carry the
lines of the body it was built from, as the host's own compilation of that
body does: checked here against the body as it is, on every leg, and on the
3.11 amd64 leg against a build from a body whose lines have moved.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

import scenario
import vocabulary as V

ROOT = Path(__file__).resolve().parent.parent
BODY = ROOT / "src" / "module" / "body.py"
LEG = os.environ.get("TAV_LEG", "3.11 amd64 release").split()

# Each scenario of tests/body_source_cases.py and the version file it runs with.
VERSION_TEXTS = {
    "no version file": None,
    "undecodable version file": b"\xff\n",
    "dirname raises": "1.2.3\n",
    "code and calls": "1.2.3\n",
}


def expected(lines):
    """What each scenario reports, from the body's line numbers: the module's
    entries as [label, line] and the pure module's entry lines (one entry
    fewer in the with statement: the module adds one for its inside)."""
    init, function, inside = V.INIT_LABEL, V.FUNCTION_LABEL, V.WITH_LABEL
    d, r = lines["def"], lines["return"]
    vp, w, rl = lines["version_path"], lines["with"], lines["readline"]
    return {
        "no version file": [[[init, w]], [w]],
        "undecodable version file": [[[init, w], [inside, rl]], [rl]],
        "dirname raises": [[[init, vp], [function, r]], [vp, r]],
        "code and calls": {
            "module": {"first line": d, "lines": [d, r], "binding": [[function, d]],
                       "body": [[function, r]]},
            "pure": {"first line": d, "lines": [d, r], "body": [r]},
        },
    }


def run_both(name, body, module=None):
    """Runs scenario `name` with tav.version (module, default the one under
    test) beside tav_pure.version holding `body`."""
    def add_pure(pkg):
        pure = pkg.parent / "tav_pure"
        pure.mkdir()
        (pure / "__init__.py").write_text("")
        (pure / "version.py").write_text(body)
        if (pkg / "_version.txt").exists():
            shutil.copy(pkg / "_version.txt", pure / "_version.txt")

    return scenario.run("body_source_cases.run", version_text=VERSION_TEXTS[name],
                        module=module, setup=add_pure, name=name)


@pytest.mark.parametrize("name", VERSION_TEXTS)
def test_the_module_carries_the_lines_of_its_body(name):
    assert run_both(name, BODY.read_text(), None) == expected(V.body_lines())[name]


# ---------------------------------------------------------------------------
# A body with moved lines, the test's own: the body's statements with a blank
# line after the import, two inside the function and a comment before the
# with statement. Building it is the one edit.

MOVED = """\
import os



def get_version_path(py_file_path: str) -> str:


    return os.path.normpath(os.path.join(os.path.dirname(py_file_path), "_version.txt"))


version_file_path = get_version_path(__file__)
# the version file
with open(version_file_path, "r") as f:
    __version__ = f.readline()
"""
MOVED_LINES = V.body_lines_module.body_lines(MOVED)


def lines_by_text(source):
    """{name: line} of each statement as the first line that begins with its
    text: a reading without the parser, to check the build's reading with."""
    lines = [line.lstrip() for line in source.splitlines()]
    return {name: lines.index(next(line for line in lines if line.startswith(what))) + 1
            for name, what, _ in V.body_lines_module.STATEMENTS}


def test_every_moved_line_is_read():
    original = V.body_lines()
    assert MOVED_LINES == lines_by_text(MOVED)
    assert all(MOVED_LINES[name] != original[name] for name in original if name != "import_os")


@pytest.fixture(scope="module")
def moved_build(tmp_path_factory):
    """The module built, as scripts/build builds it, from the sources with the
    moved body."""
    if LEG[:2] != ["3.11", "amd64"]:
        pytest.skip("the 3.11 amd64 leg builds the moved body")
    work = tmp_path_factory.mktemp("moved")
    source = work / "source"
    source.mkdir()
    for name in ("meson.build", "meson_options.txt", "src", "tav"):
        copy = shutil.copytree if (ROOT / name).is_dir() else shutil.copy
        copy(ROOT / name, source / name)
    (source / "src" / "module" / "body.py").write_text(MOVED)
    native = work / "native.ini"
    native.write_text("[binaries]\npython = '%s'\n" % scenario.PYTHON)
    build = work / "build"
    # The compiler runs without the sanitizer runtimes that a leg may preload.
    env = {key: value for key, value in os.environ.items()
           if key != "LD_PRELOAD" and not key.endswith("SAN_OPTIONS")}
    for command in (["meson", "setup", str(build), str(source), "--native-file", str(native)],
                    ["ninja", "-C", str(build)]):
        proc = subprocess.run(command, capture_output=True, text=True, env=env)
        assert proc.returncode == 0, proc.stdout + proc.stderr
    (made,) = (build / "tav").glob("version*.so")
    return made


@pytest.mark.parametrize("name", VERSION_TEXTS)
def test_a_build_from_a_moved_body_carries_the_moved_lines(moved_build, name):
    assert expected(MOVED_LINES)[name] != expected(V.body_lines())[name]
    assert run_both(name, MOVED, moved_build) == expected(MOVED_LINES)[name]

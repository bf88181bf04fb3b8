"""The wheels as users get them: what they hold, how they install, and what
type checkers, help() and pydoc see of the installed module.

Each wheel is built once per test session (scripts/wheel-for)
unless TAV_WHEEL_LINUX_X86_64 / TAV_WHEEL_LINUX_AARCH64 name one, and is
installed into a fresh virtual environment of the interpreter it is for. The
module is then imported from that environment with the current directory
outside the source tree.
"""
import base64
import csv
import fcntl
import hashlib
import io
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
import zipfile
from contextlib import contextmanager
from email.parser import Parser
from pathlib import Path

import pytest
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

import machines
import packaging_cases
import scenario
import vocabulary as V

ROOT = Path(__file__).resolve().parent.parent
PACKAGE_FILES = ["tav/__init__.py", "tav/_version.txt", "tav/version.pyi", "tav/py.typed"]
SOURCE_VERSION = (ROOT / "tav" / "_version.txt").read_text().splitlines()[0]
DIST_INFO = f"tav-{SOURCE_VERSION}.dist-info"

# The leg under test (--leg, which tests/conftest.py hands on as TAV_LEG): its
# interpreter's version and Debian architecture. Each leg builds and checks the wheel of its own interpreter.
LEG_WORD, LEG_ARCH = os.environ.get("TAV_LEG", "3.11 amd64 release").split()[:2]
LEG_VERSION = LEG_WORD.split("-")[0]  # "3.13" of "3.13-sid"
# A free-threaded leg's version ends in "t" (3.13t): its ABI tag does too.
ABI = "cp" + LEG_VERSION.replace(".", "")
PYTHON_TAG = "cp" + LEG_VERSION.rstrip("t").replace(".", "")
# The leg's machine name and ELF machine (EM_X86_64, EM_AARCH64).
MACHINE, ELF_MACHINE = machines.BY_DEBIAN[LEG_ARCH].name, machines.BY_DEBIAN[LEG_ARCH].elf
# A musl leg's interpreter ("3.13-musl") runs on musl: its wheel meets the
# oldest musllinux policy, as auditwheel run under that interpreter finds.
MUSL = LEG_WORD.endswith("-musl")
# The oldest policy of the leg's libc, under all its names.
if MUSL:
    FAMILY, POLICY = "musllinux", (1, 2)
    PLATFORM_TAGS = [f"musllinux_1_2_{MACHINE}"]
else:
    FAMILY, POLICY = "manylinux", (2, 17)
    PLATFORM_TAGS = sorted([f"manylinux_2_17_{MACHINE}", f"manylinux2014_{MACHINE}"])
# The leg whose tests build the sdist and more wheels (every leg builds with
# scripts/wheel, and one is enough for what does not differ by leg).
FIRST_LEG = (LEG_WORD, LEG_ARCH) == ("3.11", "amd64")
HOST_PLATFORM = sysconfig.get_platform().replace("-", "_")
# A pip wheel that runs on the leg's interpreter (scripts/test-leg names one).
PIP_WHEEL = os.environ.get("TAV_PIP_WHEEL", "")

def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MYPYPATH")}
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.update(extra)
    return env


def interpreter_info(python):
    try:
        out = subprocess.run([python, "-c", packaging_cases.program("interpreter_info")],
                             capture_output=True, text=True,
                             env=clean_env(), timeout=120)
    except OSError:
        return None
    return json.loads(out.stdout) if out.returncode == 0 else None


def leg_interpreter():
    """(command, info) of the leg's interpreter."""
    info = interpreter_info(scenario.PYTHON)
    assert info, "%s does not run" % scenario.PYTHON
    return scenario.PYTHON, info


@contextmanager
def locked(path):
    with open(path, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


@pytest.fixture(scope="session")
def shared_dir(tmp_path_factory):
    """A directory of this session that parallel workers share."""
    base = tmp_path_factory.getbasetemp()
    if os.environ.get("PYTEST_XDIST_WORKER"):
        base = base.parent
    path = base / "packaging"
    path.mkdir(exist_ok=True)
    return path


def once(shared_dir, name, make):
    """Runs make(dir) once per session, whichever worker comes first; returns dir."""
    path = shared_dir / name
    with locked(shared_dir / f"{name}.lock"):
        if not (path / ".done").exists():
            shutil.rmtree(path, ignore_errors=True)
            path.mkdir()
            make(path)
            (path / ".done").touch()
    return path


def run_checked(cmd, **kwargs):
    proc = subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kwargs)
    assert proc.returncode == 0, (
        f"{cmd} exited {proc.returncode}\nstdout:\n{proc.stdout}\nstderr:\n{proc.stderr}")
    return proc


class Environment:
    """A virtual environment of one interpreter, with the wheel installed."""

    def __init__(self, base, info, path):
        self.path, self.info = path, info
        self.python = str(path / "bin" / "python")
        # Without binfmt_misc the emulated venv interpreter cannot be run
        # directly: run the base one under qemu-user with the venv's path as its
        # argv[0], from which the interpreter finds its pyvenv.cfg.
        self.emulated = info["platform"] != HOST_PLATFORM
        self.command = [base] if self.emulated else [self.python]
        self.env = clean_env(QEMU_ARGV0=self.python) if self.emulated else clean_env()

    def run(self, *args, cwd, env=None):
        return run_checked([*self.command, *args], cwd=cwd, env={**self.env, **(env or {})})

    @classmethod
    def make(cls, base, info, path, wheel, system_site=False):
        # ensurepip re-runs the venv's interpreter, which cannot be run directly
        # under emulation: pip comes from Debian's pip wheel instead.
        run_checked([base, "-m", "venv", "--without-pip",
                     *(["--system-site-packages"] if system_site else []), str(path)],
                    env=clean_env())
        venv = cls(base, info, path)
        venv.pip("install", "--no-deps", str(wheel), cwd=path)
        return venv

    def pip(self, *args, cwd):
        """Runs the interpreter's own pip (from its wheel), offline."""
        wheels = self.info["wheel_dir"]
        pip = [PIP_WHEEL] if PIP_WHEEL else sorted(Path(wheels).glob("pip-*.whl"))
        assert pip, f"no pip wheel in {wheels} (Debian package python3-pip-whl)"
        return self.run("-m", "pip", args[0], "--no-index", "--disable-pip-version-check", "-q",
                        *args[1:], cwd=cwd, env={"PYTHONPATH": str(pip[-1])})


class Target:
    def __init__(self, tag, python, info, wheel, venv):
        self.tag, self.python, self.info, self.wheel, self.venv = tag, python, info, wheel, venv
        self.zip = zipfile.ZipFile(wheel)
        self.module_name = "tav/version" + info["suffix"]
        # auditwheel's repacking adds entries for the folders.
        names = self.zip.namelist()
        self.files = [name for name in names if not name.endswith("/")]
        self.folders = [name for name in names if name.endswith("/")]


def build_wheel(out):
    # The build's own time stamps (scripts/wheel's default), not the caller's.
    env = clean_env()
    env.pop("SOURCE_DATE_EPOCH", None)
    proc = run_checked([str(ROOT / "scripts" / "wheel-for"), LEG_WORD, LEG_ARCH, str(out)],
                       env=env)
    return Path(proc.stdout.strip().splitlines()[-1])


def make_target(shared_dir):
    python, info = leg_interpreter()
    tag = info["platform"]
    given = os.environ.get(f"TAV_WHEEL_{tag.upper()}")
    if given:
        wheel = Path(given)
    else:
        built = once(shared_dir, f"wheel-{tag}", build_wheel)
        (wheel,) = built.glob("*.whl")
    venv_dir = once(shared_dir, f"venv-{tag}",
                    lambda d: Environment.make(python, info, d / "venv", wheel))
    return Target(tag, python, info, wheel, Environment(python, info, venv_dir / "venv"))


@pytest.fixture(scope="session")
def target(shared_dir):
    return make_target(shared_dir)


# -- the wheel file ----------------------------------------------------------


def test_wheel_name_and_tags(target):
    platforms = ".".join(PLATFORM_TAGS)
    assert target.wheel.name == f"tav-{SOURCE_VERSION}-{PYTHON_TAG}-{ABI}-{platforms}.whl"
    wheel = Parser().parsestr(target.zip.read(f"{DIST_INFO}/WHEEL").decode())
    assert sorted(wheel.get_all("Tag")) == [f"{PYTHON_TAG}-{ABI}-{tag}" for tag in PLATFORM_TAGS]
    assert wheel["Root-Is-Purelib"] == "false"
    assert wheel["Wheel-Version"] == "1.0"


def test_wheel_holds_exactly_the_package(target):
    expected = {*PACKAGE_FILES, target.module_name, f"{DIST_INFO}/licenses/LICENSE",
                f"{DIST_INFO}/METADATA", f"{DIST_INFO}/WHEEL", f"{DIST_INFO}/RECORD"}
    assert sorted(target.files) == sorted(expected)
    assert set(target.folders) <= {os.path.dirname(name) + "/" for name in expected}


@pytest.mark.parametrize("name", PACKAGE_FILES)
def test_package_files_are_the_sources(target, name):
    assert target.zip.read(name) == (ROOT / name).read_bytes()


def test_shared_object_is_for_the_platform(target):
    header = target.zip.read(target.module_name)[:20]
    machine = ELF_MACHINE
    # ELF magic, 64-bit, little-endian; shared object (ET_DYN); machine.
    assert header[:6] == b"\x7fELF\x02\x01"
    assert int.from_bytes(header[16:18], "little") == 3
    assert int.from_bytes(header[18:20], "little") == machine


def elf_facts(path):
    """{"sections", "segments", "needed", "flags", "flags_1", "exports"} of
    the ELF object at `path`: its section names, its program header types, its
    DT_NEEDED libraries, its DT_FLAGS and DT_FLAGS_1 (0 when absent) and the
    names of the dynamic symbols it defines."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        facts = {"sections": [section.name for section in elf.iter_sections()],
                 "segments": [segment["p_type"] for segment in elf.iter_segments()],
                 "needed": [], "flags": 0, "flags_1": 0, "exports": []}
        for section in elf.iter_sections():
            if isinstance(section, DynamicSection):
                for tag in section.iter_tags():
                    if tag.entry.d_tag == "DT_NEEDED":
                        facts["needed"].append(tag.needed)
                    elif tag.entry.d_tag in ("DT_FLAGS", "DT_FLAGS_1"):
                        facts[tag.entry.d_tag[3:].lower()] = tag.entry.d_val
        facts["exports"] = [symbol.name for symbol in elf.get_section_by_name(".dynsym").iter_symbols()
                            if symbol.name and symbol["st_shndx"] != "SHN_UNDEF"]
        return facts


@pytest.fixture(scope="session")
def shipped(target, tmp_path_factory):
    """The ELF facts of the shared object as the wheel ships it."""
    path = tmp_path_factory.mktemp("shipped") / os.path.basename(target.module_name)
    path.write_bytes(target.zip.read(target.module_name))
    return elf_facts(path)


def test_shipped_object_is_stripped(shipped):
    assert ".symtab" not in shipped["sections"] and ".strtab" not in shipped["sections"]
    assert ".dynsym" in shipped["sections"]


def test_shipped_object_needs_no_library(shipped):
    assert shipped["needed"] == []


# DT_FLAGS' DF_BIND_NOW, DT_FLAGS_1's DF_1_NOW (<elf.h>).
DF_BIND_NOW, DF_1_NOW = 0x8, 0x1


def test_shipped_object_has_full_relro(shipped):
    # Every symbol bound at load (-z now), then the segment that holds the GOT
    # made read-only (-z relro): no writable pointers to code after load.
    assert "PT_GNU_RELRO" in shipped["segments"]
    assert shipped["flags"] & DF_BIND_NOW and shipped["flags_1"] & DF_1_NOW


def test_shipped_object_exports_only_the_entry_point(shipped):
    assert shipped["exports"] == ["PyInit_version"]


def auditwheel(*args):
    """scripts/auditwheel's run: the manylinux policies' own checker."""
    env = clean_env(AUDITWHEEL_PYTHON=scenario.PYTHON) if MUSL else clean_env()
    return subprocess.run([str(ROOT / "scripts" / "auditwheel"), *args], capture_output=True,
                          text=True, timeout=600, env=env)


def shown_policy(wheel):
    """(libc major, minor) of the policy that `auditwheel show` finds the
    wheel consistent with: the oldest one whose libraries and symbol versions
    its objects keep to."""
    proc = auditwheel("show", str(wheel))
    assert proc.returncode == 0, proc.stderr
    text = " ".join(proc.stdout.split())
    found = re.search(r'consistent with the following platform tag: "' + FAMILY
                      + r'_(\d+)_(\d+)_' + MACHINE + '"', text)
    assert found, text
    return int(found.group(1)), int(found.group(2))


def test_auditwheel_finds_the_wheel_within_its_policy(target):
    # On x86_64 it names an older policy still (manylinux_2_5): a wheel
    # that needs nothing meets the oldest policy of each platform.
    assert shown_policy(target.wheel) <= POLICY


@pytest.fixture(scope="session")
def newer_glibc_wheel(target, tmp_path_factory):
    """The leg's wheel with its object swapped for one that needs a libc
    symbol newer than the policy allows (getrandom, GLIBC_2.25)."""
    if MUSL:
        pytest.skip("musl has no symbol versions: its policies name one musl version")
    compiler = {"x86_64": "gcc", "aarch64": "aarch64-linux-gnu-gcc"}[MACHINE]
    compiler = shutil.which(compiler) or pytest.skip(f"no {compiler}")
    work = tmp_path_factory.mktemp("newer-glibc")
    source = work / "newer.c"
    source.write_text("#include <sys/random.h>\n"
                      "long PyInit_version(void *b) { return getrandom(b, 1, 0); }\n")
    built = work / "newer.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", built, source], check=True)
    wheel = work / "wheel" / target.wheel.name
    wheel.parent.mkdir()
    with zipfile.ZipFile(target.wheel) as old, zipfile.ZipFile(wheel, "w") as new:
        for item in old.infolist():
            data = built.read_bytes() if item.filename == target.module_name else old.read(item)
            new.writestr(item, data)
    return wheel


def test_auditwheel_refuses_an_object_that_needs_a_newer_glibc(newer_glibc_wheel, tmp_path):
    # The checks above are decisive: such an object is placed above the policy,
    # and the wheel build's repair refuses it.
    assert shown_policy(newer_glibc_wheel) > POLICY
    proc = auditwheel("repair", "--plat", f"manylinux_2_17_{MACHINE}", "--only-plat", "--strip",
                      "-w", str(tmp_path), str(newer_glibc_wheel))
    assert proc.returncode != 0
    assert "too-recent versioned symbols" in proc.stderr, proc.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.skipif(not FIRST_LEG, reason="one leg is enough: every leg builds with scripts/wheel")
def test_a_rebuild_into_the_same_folder_replaces_the_wheel(target, tmp_path):
    # What an earlier build left: this wheel, the same one as meson-python
    # tags it, and another interpreter's and the other libc's, which stay.
    shutil.copy(target.wheel, tmp_path)
    shutil.copy(target.wheel, tmp_path / target.wheel.name.replace(
        ".".join(PLATFORM_TAGS), f"linux_{MACHINE}"))
    other = tmp_path / target.wheel.name.replace(f"{ABI}-{ABI}", "cp399-cp399")
    shutil.copy(target.wheel, other)
    other_libc = tmp_path / target.wheel.name.replace(
        ".".join(PLATFORM_TAGS), f"musllinux_1_2_{MACHINE}")
    shutil.copy(target.wheel, other_libc)
    assert build_wheel(tmp_path) == tmp_path / target.wheel.name
    assert sorted(path.name for path in tmp_path.iterdir()) == sorted(
        [target.wheel.name, other.name, other_libc.name])


@pytest.mark.skipif(not FIRST_LEG, reason="one leg is enough: every leg builds with scripts/wheel")
def test_two_builds_give_the_same_bytes(tmp_path):
    first = build_wheel(tmp_path / "first")
    # A zip entry's time has a resolution of 2 s: the second build starts in
    # another slot, so that build times would show.
    time.sleep(max(0.0, first.stat().st_mtime + 2.1 - time.time()))
    second = build_wheel(tmp_path / "second")
    assert second.name == first.name
    assert second.read_bytes() == first.read_bytes()


def test_pip_takes_the_wheel_of_its_own_libc(target, tmp_path):
    # Beside the same wheel tagged for the other libc, the leg's own pip takes
    # the one that its interpreter's libc runs.
    other = f"manylinux_2_17_{MACHINE}" if MUSL else f"musllinux_1_2_{MACHINE}"
    links, out = tmp_path / "links", tmp_path / "out"
    links.mkdir()
    shutil.copy(target.wheel, links)
    shutil.copy(target.wheel, links / target.wheel.name.replace(".".join(PLATFORM_TAGS), other))
    target.venv.pip("download", "--no-deps", "--find-links", str(links), "-d", str(out), "tav",
                    cwd=tmp_path)
    assert [path.name for path in out.iterdir()] == [target.wheel.name]


def test_record_lists_every_file_with_its_hash(target):
    rows = list(csv.reader(io.StringIO(target.zip.read(f"{DIST_INFO}/RECORD").decode())))
    recorded = {name: (digest, size) for name, digest, size in rows}
    assert sorted(recorded) == sorted(target.files)
    assert recorded.pop(f"{DIST_INFO}/RECORD") == ("", "")
    for name, (digest, size) in recorded.items():
        data = target.zip.read(name)
        sha = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        assert (digest, size) == (f"sha256={sha}", str(len(data))), name


def test_metadata_version_comes_from_the_version_file(target):
    metadata = Parser().parsestr(target.zip.read(f"{DIST_INFO}/METADATA").decode())
    assert metadata["Name"] == "tav"
    assert metadata["Version"] == SOURCE_VERSION
    assert set(metadata["Requires-Python"].split(",")) == {">=3.11", "<3.16"}
    assert "Typing :: Typed" in metadata.get_all("Classifier")


# The trove classifier of a module that runs without the GIL on a
# free-threaded interpreter (Py_mod_gil) and is tested there, also under
# ThreadSanitizer.
FREE_THREADING = "Programming Language :: Python :: Free Threading :: 3 - Stable"


def test_metadata_is_current_with_an_spdx_licence(target):
    # Metadata 2.4: the licence as an SPDX expression, its file under
    # licenses/ and named; no licence classifier (an index refuses one beside
    # an expression) and no licence text in the metadata.
    metadata = Parser().parsestr(target.zip.read(f"{DIST_INFO}/METADATA").decode())
    assert metadata["Metadata-Version"] == "2.4"
    assert metadata["License-Expression"] == "MIT"
    assert metadata.get_all("License-File") == ["LICENSE"]
    assert metadata["License"] is None
    classifiers = metadata.get_all("Classifier")
    assert FREE_THREADING in classifiers
    assert not [c for c in classifiers if c.startswith("License ::")]


def test_licence_travels_with_the_wheel(target):
    licence = (ROOT / "LICENSE").read_bytes()
    assert target.zip.read(f"{DIST_INFO}/licenses/LICENSE") == licence


# -- the installed module ----------------------------------------------------

def twine_check(path):
    """scripts/twine's check: unstable's twine, which reads metadata 2.4."""
    return run_checked([str(ROOT / "scripts" / "twine"), "check", "--strict", str(path)],
                       env=clean_env(NO_COLOR="1")).stdout


def wheel_builder():
    """The PYTHONPATH that gives an interpreter the wheel builder, unstable's
    meson-python (Debian 12's refuses an SPDX licence)."""
    return run_checked([str(ROOT / "scripts" / "tool-site"), "mesonpy"],
                       env=clean_env()).stdout.strip()


def test_package_index_accepts_the_wheel(target):
    # twine checks the metadata the way the package index does.
    assert "PASSED" in twine_check(target.wheel)


# The source distribution: built once, by the 3.11 amd64 leg (with the wheel
# builder), checked as the index checks it, and built offline
# into a working install.
sdist_leg = pytest.mark.skipif(not FIRST_LEG, reason="the 3.11 amd64 leg builds and checks the sdist")


def checkout_top():
    out = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--show-toplevel"],
                         capture_output=True, text=True)
    return out.returncode == 0 and Path(out.stdout.strip()).resolve() == ROOT


@pytest.fixture(scope="session")
def sdist(shared_dir):
    if not checkout_top():
        pytest.skip(f"{ROOT} is no git checkout: meson dist packs a checkout's committed files")

    def build(out):
        run_checked([sys.executable, "-m", "build", "--sdist", "--no-isolation",
                     "--outdir", str(out), str(ROOT)], env=clean_env(PYTHONPATH=wheel_builder()))
    (made,) = once(shared_dir, "sdist", build).glob("*.tar.gz")
    return made


@sdist_leg
def test_package_index_accepts_the_sdist(sdist):
    assert sdist.name == f"tav-{SOURCE_VERSION}.tar.gz"
    assert "PASSED" in twine_check(sdist)


@sdist_leg
def test_sdist_builds_offline_into_a_working_install(sdist, tmp_path):
    python, info = leg_interpreter()
    venv = tmp_path / "venv"
    # The build backend is the wheel builder, meson and ninja Debian's, as pip
    # finds nothing online.
    run_checked([python, "-m", "venv", "--system-site-packages", str(venv)], env=clean_env())
    run_checked([str(venv / "bin" / "python"), "-m", "pip", "install", "--no-index",
                 "--no-build-isolation", "--disable-pip-version-check", "-q", str(sdist)],
                cwd=tmp_path, env=clean_env(PYTHONPATH=wheel_builder()))
    out = run_checked([str(venv / "bin" / "python"), "-c",
                       "import tav.version as v; print(repr(v.__version__)); "
                       "print(v.get_version_path('/a/b'))"], cwd=tmp_path, env=clean_env())
    first_line = (ROOT / "tav" / "_version.txt").read_text().splitlines(keepends=True)[0]
    assert out.stdout.splitlines() == [repr(first_line), "/a/_version.txt"]


@pytest.fixture(scope="session")
def installed(target, tmp_path_factory):
    """What the module shows when imported from the environment."""
    cwd = tmp_path_factory.mktemp("elsewhere")
    return json.loads(target.venv.run("-c", packaging_cases.program("installed"), cwd=cwd).stdout)


def test_version_is_the_packaged_first_line(target, installed):
    first_line = target.zip.read("tav/_version.txt").decode().splitlines(keepends=True)[0]
    assert installed["version"] == first_line


def test_module_is_imported_from_the_environment(target, installed):
    package_dir = os.path.join(installed["platlib"], "tav")
    assert installed["prefix"] == str(target.venv.path)
    assert installed["package_dir"] == package_dir
    assert installed["file"] == os.path.join(package_dir, os.path.basename(target.module_name))
    assert installed["version_file_path"] == os.path.join(package_dir, "_version.txt")
    assert Path(package_dir).is_relative_to(target.venv.path)
    assert not Path(installed["file"]).is_relative_to(ROOT)


def test_distribution_version_is_version_without_terminator(installed):
    version, number = installed["version"], installed["metadata_version"]
    assert number == SOURCE_VERSION
    assert version.startswith(number) and version[len(number):] in ("", "\n")


def test_attribute_types_are_those_of_the_stub(installed):
    assert installed["types"] == {"__version__": "str", "version_file_path": "str",
                                  "f": "TextIOWrapper", "__test__": "dict", "os": "module"}


def test_signature(installed):
    assert installed["signature"] == V.SIGNATURE
    assert installed["parameters"] == [[V.PARAMETER, "POSITIONAL_OR_KEYWORD", "str", True]]
    assert installed["return"] == "str"


# What help() shows of get_version_path: its signature, then its doc string.
HOST_VERSION = tuple(int(part) for part in LEG_VERSION.rstrip("t").split("."))
FUNCTION_HELP = [V.FUNCTION_NAME + V.pydoc_signature(HOST_VERSION), "    " + V.DOC]


def test_help_on_the_function(installed):
    assert installed["help_function"] == "Help on %s in module %s:\n\n%s\n\n" % (
        V.pydoc_function_kind(HOST_VERSION), V.MODULE_NAME, "\n".join(FUNCTION_HELP))


def sections(text):
    """pydoc's plain text as {heading: body lines}, in order."""
    result, heading = {}, None
    for line in text.splitlines():
        if line and not line[0].isspace():
            heading = line
            result[heading] = []
        elif line.strip() and heading is not None:
            result[heading].append(line)
    return result


def test_pydoc_shows_module_and_function(target, installed, tmp_path):
    out = target.venv.run("-m", "pydoc", "tav.version", cwd=tmp_path).stdout
    assert out.rstrip() == installed["help_module"].rstrip()
    doc = sections(out)
    assert list(doc) == ["Help on module tav.version in tav:",
                         "NAME", "FUNCTIONS", "DATA", "VERSION", "FILE"]
    assert doc["NAME"] == ["    tav.version"]
    assert doc["FUNCTIONS"] == ["    " + line for line in FUNCTION_HELP]
    assert [line.split(" = ")[0].strip() for line in doc["DATA"]] == [
        "__test__", "f", "version_file_path"]
    assert doc["VERSION"] == ["    " + SOURCE_VERSION]
    assert doc["FILE"] == ["    " + installed["file"]]


# -- type information --------------------------------------------------------


@pytest.fixture(scope="session")
def typed_env(shared_dir):
    """The native wheel in an environment that also sees Debian's mypy (which
    runs natively only; the stub is the same in every wheel)."""
    target = make_target(shared_dir)
    if target.tag != HOST_PLATFORM:
        pytest.skip("mypy runs natively only; the stub is the same in every wheel")
    venv_dir = once(shared_dir, "venv-typed", lambda d: Environment.make(
        target.python, target.info, d / "venv", target.wheel, system_site=True))
    venv = Environment(target.python, target.info, venv_dir / "venv")
    probe = subprocess.run([*venv.command, "-c", "import mypy.stubtest"],
                           capture_output=True, text=True, env=venv.env)
    if probe.returncode != 0:
        pytest.skip(f"mypy is not installed for {target.python} (Debian package python3-mypy)")
    return venv


MYPY = ["-m", "mypy", "--strict", "--no-incremental", "--show-error-codes",
        "--no-error-summary", "--no-color-output", "--no-pretty"]


def test_stubtest_finds_stub_and_module_agree(typed_env, tmp_path):
    out = typed_env.run("-m", "mypy.stubtest", "tav.version", cwd=tmp_path).stdout
    assert out.strip() == "Success: no issues found in 1 module"


def test_typed_client_checks_and_runs(typed_env, tmp_path):
    client = tmp_path / "typed_client.py"
    shutil.copy(Path(__file__).with_name("typed_client.py"), client)
    assert typed_env.run(*MYPY, client.name, cwd=tmp_path).stdout == ""
    assert json.loads(typed_env.run(client.name, cwd=tmp_path).stdout) == {
        "version": SOURCE_VERSION, "beside_module": True, "positional": True,
        "closed": True, "tests": 0, "sep": True}


# Each line of a client and what mypy says about it.
CHECKS = [
    ("reveal_type(tav.version.__version__)", 'note: Revealed type is "builtins.str"'),
    ("reveal_type(tav.version.version_file_path)", 'note: Revealed type is "builtins.str"'),
    ("reveal_type(tav.version.f)", 'note: Revealed type is "io.TextIOWrapper"'),
    ("reveal_type(tav.version.os)", 'note: Revealed type is "types.ModuleType"'),
    ("reveal_type(tav.version.__test__)",
     'note: Revealed type is "builtins.dict[builtins.str, Any]"'),
    ("reveal_type(tav.version.get_version_path)",
     'note: Revealed type is "def (py_file_path: builtins.str) -> builtins.str"'),
    ("tav.version.get_version_path(1)",
     'error: Argument 1 to "get_version_path" has incompatible type "int"; expected "str"'
     '  [arg-type]'),
    ("tav.version.get_version_path()",
     'error: Missing positional argument "py_file_path" in call to "get_version_path"'
     '  [call-arg]'),
    ("tav.version.get_version_path(path='x')",
     'error: Unexpected keyword argument "path" for "get_version_path"  [call-arg]'),
    ("tav.version.get_version_path('a', 'b')",
     'error: Too many arguments for "get_version_path"  [call-arg]'),
    ("n: int = tav.version.__version__",
     'error: Incompatible types in assignment (expression has type "str", '
     'variable has type "int")  [assignment]'),
    ("tav.version.version",
     'error: Module has no attribute "version"; maybe "__version__"?  [attr-defined]'),
]


@pytest.fixture(scope="session")
def mypy_says(typed_env, tmp_path_factory):
    """mypy's messages for the CHECKS client, by line, and the raw output."""
    cwd = tmp_path_factory.mktemp("mypy")
    (cwd / "client.py").write_text(
        "import tav.version\n" + "".join(line + "\n" for line, _ in CHECKS))
    proc = subprocess.run([*typed_env.command, *MYPY, "client.py"], cwd=cwd,
                          capture_output=True, text=True, env=typed_env.env)
    said = {}
    for line in proc.stdout.splitlines():
        if line.startswith("client.py:"):
            _, number, message = line.split(":", 2)
            said.setdefault(int(number), []).append(message.strip())
    return said, proc.stdout


@pytest.mark.parametrize("number, check", list(enumerate(CHECKS, start=2)),
                         ids=[line for line, _ in CHECKS])
def test_mypy_sees_the_stub(mypy_says, number, check):
    said, _ = mypy_says
    assert said.get(number) == [check[1]]


def test_mypy_reads_the_installed_stub(mypy_says, typed_env):
    # The note that points at the def statement of get_version_path names the file.
    _, out = mypy_says
    stub = typed_env.path / "lib" / f"python{LEG_VERSION}" / "site-packages" / "tav" / "version.pyi"
    assert f"{stub}:" in out

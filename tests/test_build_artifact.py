"""The shared object links nothing but libc and exports only its entry point."""
import platform
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import machines
import scenario

def binutil(tool):
    """The binutils program that reads the module's architecture, or a skip."""
    number = machines.elf_machine(scenario.MODULE)
    if number not in machines.BY_ELF:
        pytest.skip("unknown ELF machine %d in %s" % (number, scenario.MODULE))
    arch, prefix = machines.BY_ELF[number].name, machines.BY_ELF[number].binutils
    candidates = [prefix + tool]
    if arch == platform.machine():
        candidates.append(tool)
    for name in candidates:
        found = shutil.which(name)
        if found:
            return found
    pytest.skip("no %s for %s objects (tried %s)" % (tool, arch, ", ".join(candidates)))


def tool_output(tool, *args):
    out = subprocess.run([binutil(tool), *args, scenario.MODULE],
                         check=True, capture_output=True, text=True)
    return out.stdout


@pytest.fixture(scope="module")
def needed():
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", tool_output("readelf", "-d"))


def test_needs_at_most_libc(needed):
    # (An object that calls nothing in libc lists nothing at all.)
    assert set(needed) <= {"libc.so.6", "libm.so.6"}, needed


@pytest.mark.parametrize("prefix", ["libpython", "libstdc++", "libgcc_s"])
def test_does_not_need(needed, prefix):
    assert not [lib for lib in needed if lib.startswith(prefix)]


def test_exports_only_the_entry_point():
    defined = []
    for line in tool_output("nm", "-D", "--defined-only").splitlines():
        fields = line.split()
        if fields:
            defined.append(fields[-1])
    assert defined == ["PyInit_version"]


def test_entry_point_is_a_function():
    symbols = tool_output("nm", "-D", "--defined-only")
    assert re.search(r"^\S+\s+T\s+PyInit_version$", symbols, re.M), symbols


@pytest.fixture(scope="module")
def segments():
    """Program headers as dicts: type, offset, vaddr, filesz, memsz, flags, align."""
    rows = []
    for line in tool_output("readelf", "-lW").splitlines():
        fields = line.split()
        if len(fields) < 7 or not fields[1].startswith("0x"):
            continue
        numbers = [int(x, 16) for x in fields[1:6]]
        rows.append(dict(type=fields[0], offset=numbers[0], vaddr=numbers[1],
                         filesz=numbers[3], memsz=numbers[4],
                         flags="".join(fields[6:-1]), align=int(fields[-1], 16)))
    return rows


def of_type(segments, kind):
    return [s for s in segments if s["type"] == kind]


def test_segments_map_on_the_largest_page_size(segments):
    page = machines.BY_ELF[machines.elf_machine(scenario.MODULE)].largest_page
    loads = of_type(segments, "LOAD")
    assert loads
    for load in loads:
        assert load["align"] >= page, load
        assert (load["vaddr"] - load["offset"]) % page == 0, load


def test_segments_follow_each_other_in_the_file(segments):
    """The section layout (src/link/split-relro.ld) pads RELRO's last page in
    memory only: GNU ld's default one pads the file before RELRO by up to a
    page (64 KiB on arm64)."""
    loads = sorted(of_type(segments, "LOAD"), key=lambda load: load["offset"])
    for before, after in zip(loads, loads[1:]):
        # (Only the next section's alignment may lie between them.)
        assert 0 <= after["offset"] - (before["offset"] + before["filesz"]) < 64, (before, after)


def test_relro_is_whole_pages_inside_one_writable_segment(segments):
    page = machines.BY_ELF[machines.elf_machine(scenario.MODULE)].largest_page
    [relro] = of_type(segments, "GNU_RELRO")
    start, end = relro["vaddr"], relro["vaddr"] + relro["memsz"]
    # The loader protects the pages from start's page up to end rounded down:
    # an end inside a page would leave that page writable.
    assert end % page == 0, hex(end)
    holders = [s for s in of_type(segments, "LOAD")
               if s["vaddr"] <= start and end <= s["vaddr"] + s["memsz"]]
    assert len(holders) == 1 and "W" in holders[0]["flags"], (relro, holders)


def test_relro_got_is_bound_at_load(segments):
    """A PLT table made read-only after relocation cannot be bound lazily."""
    got_plt = re.search(r"\.got\.plt\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)",
                        tool_output("readelf", "-SW"))
    if not got_plt:
        pytest.skip("no PLT table")
    end = int(got_plt.group(1), 16) + int(got_plt.group(2), 16)
    [relro] = of_type(segments, "GNU_RELRO")
    # (The default layout keeps only the table's reserved head in RELRO.)
    if relro["vaddr"] < end <= relro["vaddr"] + relro["memsz"]:
        assert "BIND_NOW" in tool_output("readelf", "-d")


def test_stack_is_not_executable(segments):
    [stack] = of_type(segments, "GNU_STACK")
    assert "E" not in stack["flags"]


SRC = Path(scenario.TESTS_DIR).parent / "src"


def free_threaded_refusal():
    """The #error text that src/host/host.h gives under its free-threaded test."""
    text = (SRC / "host" / "host.h").read_text()
    [message] = re.findall(r"^#if defined\(Py_GIL_DISABLED\)[^\n]*\n#error \"(.*)\"$", text, re.M)
    return message


# A free-threaded build of 3.14 (3.14t) stops with host.h's message: no such
# interpreter can be had here to test what it would build. The 3.14 headers
# with Py_GIL_DISABLED defined are those of a 3.14t build.
def test_free_threaded_314_build_stops_with_its_message(tmp_path):
    if machines.machine_name(scenario.MODULE) != platform.machine():
        pytest.skip("the leg's interpreters are emulated: a native 3.14's headers serve the check")
    python = scenario.OTHER_PYTHONS.get("3.14") or (
        scenario.PYTHON if scenario.python_version() == "3.14" else None)
    if python is None:
        pytest.skip("no 3.14 interpreter given (TAV_OTHER_PYTHONS) for its headers")
    include = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_paths()['include'])"],
                             check=True, capture_output=True, text=True).stdout.strip()
    source = tmp_path / "probe.cpp"
    source.write_text('#include "host/host.h"\n')
    proc = subprocess.run(
        ["g++", "-std=c++17", "-fsyntax-only", "-DPy_GIL_DISABLED", "-I", str(SRC), "-I", include,
         # A sysroot's pyconfig.h includes its multiarch twin from its usr/include.
         "-idirafter", str(Path(include).parent), str(source)],
        capture_output=True, text=True)
    assert proc.returncode != 0
    # (The compiler quotes the line too.)
    assert set(re.findall(r"#error \"(.*)\"", proc.stderr)) == {free_threaded_refusal()}

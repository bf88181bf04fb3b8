"""The shared object links nothing but libc and exports only its entry point."""
import platform
import re
import shutil
import subprocess

import pytest

import scenario

# ELF e_machine values of the architectures the module is built for, with the
# binutils prefix that reads objects of that architecture on another host.
MACHINES = {62: ("x86_64", "x86_64-linux-gnu-"), 183: ("aarch64", "aarch64-linux-gnu-")}


def elf_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    assert header[:4] == b"\x7fELF", "%s is not an ELF object" % path
    order = "little" if header[5] == 1 else "big"
    return int.from_bytes(header[18:20], order)


def binutil(tool):
    """The binutils program that reads the module's architecture, or a skip."""
    machine = elf_machine(scenario.MODULE)
    if machine not in MACHINES:
        pytest.skip("unknown ELF machine %d in %s" % (machine, scenario.MODULE))
    arch, prefix = MACHINES[machine]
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


def test_needs_only_libc(needed):
    assert "libc.so.6" in needed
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

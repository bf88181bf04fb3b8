"""The architectures the module is built for, as ELF headers and the tools
name them: one row per machine."""
import collections

# elf: the header's e_machine (EM_X86_64, EM_AARCH64); name: platform.machine();
# debian: the Debian architecture; binutils: the prefix of the binutils that
# read its objects on another host;
# largest_page: the largest page size its kernels may use (arm64 kernels run
# with 4, 16 or 64 KiB pages).
Machine = collections.namedtuple("Machine", "elf name debian binutils largest_page")

MACHINES = (
    Machine(62, "x86_64", "amd64", "x86_64-linux-gnu-", 0x1000),
    Machine(183, "aarch64", "arm64", "aarch64-linux-gnu-", 0x10000),
)
BY_ELF = {m.elf: m for m in MACHINES}
BY_DEBIAN = {m.debian: m for m in MACHINES}


def header(path):
    """The first 20 bytes of the ELF object at path (up to e_machine)."""
    with open(path, "rb") as f:
        data = f.read(20)
    assert data[:4] == b"\x7fELF", "%s is not an ELF object" % path
    return data


def elf_machine(path):
    """The e_machine number of the ELF object at path, in its own byte order."""
    data = header(path)
    return int.from_bytes(data[18:20], "little" if data[5] == 1 else "big")


def machine_name(path):
    """platform.machine()'s name of the object's machine, or "unknown"."""
    known = BY_ELF.get(elf_machine(path))
    return known.name if known else "unknown"

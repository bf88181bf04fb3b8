"""The oldest manylinux policy (manylinux2014, also named manylinux_2_17): a
reader that checks a shared object against it, from its ELF dynamic section
and symbol versions (pyelftools), and the retagging of a wheel to it.

A wheel may carry that platform tag when its objects need only the libraries
the policy lists and no symbol version newer than it allows.

    manylinux.py retag WHEEL     checks the wheel's objects, retags it in its
                                 folder and prints the new wheel's path
"""
import pathlib
import subprocess
import sys
import tempfile
import zipfile

from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

TAGS = {"x86_64": "manylinux_2_17_x86_64.manylinux2014_x86_64",
        "aarch64": "manylinux_2_17_aarch64.manylinux2014_aarch64"}
MACHINES = {"EM_X86_64": "x86_64", "EM_AARCH64": "aarch64"}

ALLOWED_LIBRARIES = {
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1",
    "libc.so.6", "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2",
    "libX11.so.6", "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6",
    "libGL.so.1", "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0",
}
# The newest version of each versioned symbol family the policy allows.
NEWEST_VERSIONS = {"GLIBC": (2, 17), "CXXABI": (1, 3, 7), "GLIBCXX": (3, 4, 19), "GCC": (4, 8, 0)}


def version_tuple(text):
    return tuple(int(part) for part in text.split("."))


def read(path):
    """{"machine", "needed", "rpath", "versions"} of the object at `path`:
    versions are (library, version name) pairs of its version-needed entries."""
    with open(path, "rb") as f:
        elf = ELFFile(f)
        facts = {"machine": MACHINES.get(elf["e_machine"], elf["e_machine"]),
                 "needed": [], "rpath": [], "versions": []}
        for section in elf.iter_sections():
            if isinstance(section, DynamicSection):
                for tag in section.iter_tags():
                    if tag.entry.d_tag == "DT_NEEDED":
                        facts["needed"].append(tag.needed)
                    elif tag.entry.d_tag in ("DT_RPATH", "DT_RUNPATH"):
                        facts["rpath"].append(tag.entry.d_tag)
            elif isinstance(section, GNUVerNeedSection):
                for needed, auxiliaries in section.iter_versions():
                    facts["versions"] += [(needed.name, aux.name) for aux in auxiliaries]
        return facts


def violations(path):
    """What keeps the object at `path` from the policy, as a list of texts."""
    facts = read(path)
    found = []
    if facts["machine"] not in TAGS:
        found.append("machine %s has no manylinux2014 tag" % facts["machine"])
    found += ["needs %s" % lib for lib in facts["needed"] if lib not in ALLOWED_LIBRARIES]
    found += ["has %s" % tag for tag in facts["rpath"]]
    for library, version in facts["versions"]:
        family, _, number = version.partition("_")
        newest = NEWEST_VERSIONS.get(family)
        if newest is None:
            found.append("%s from %s is no version the policy knows" % (version, library))
        elif version_tuple(number) > newest:
            found.append("%s from %s is newer than %s_%s"
                         % (version, library, family, ".".join(map(str, newest))))
    return found


def retag(wheel):
    """Retags a linux_ARCH wheel whose objects meet the policy as manylinux;
    returns the new wheel's path (the old one is removed)."""
    wheel = pathlib.Path(wheel)
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([sys.executable, "-m", "wheel", "unpack", "-d", scratch, str(wheel)],
                       check=True, capture_output=True)
        (unpacked,) = pathlib.Path(scratch).iterdir()
        objects = list(unpacked.rglob("*.so"))
        problems = ["%s: %s" % (o.name, v) for o in objects for v in violations(o)]
        if problems:
            sys.exit("%s does not meet manylinux2014: %s" % (wheel.name, "; ".join(problems)))
        (metadata,) = unpacked.glob("*.dist-info/WHEEL")
        lines = metadata.read_text().splitlines()
        retagged = []
        for line in lines:
            if line.startswith("Tag: ") and "-linux_" in line:
                head, _, arch = line.rpartition("-linux_")
                retagged += ["%s-%s" % (head, tag) for tag in TAGS[arch].split(".")]
            else:
                retagged.append(line)
        lines = retagged
        metadata.write_text("\n".join(lines) + "\n")
        before = set(wheel.parent.iterdir())
        subprocess.run([sys.executable, "-m", "wheel", "pack", "-d", str(wheel.parent),
                        str(unpacked)], check=True, capture_output=True)
        (made,) = set(wheel.parent.iterdir()) - before
    wheel.unlink()
    return made


if __name__ == "__main__":
    if sys.argv[1:2] != ["retag"] or len(sys.argv) != 3:
        sys.exit(__doc__)
    print(retag(sys.argv[2]))

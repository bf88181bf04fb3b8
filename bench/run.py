"""Benchmarks tav.version against its pure-Python equivalent and C floors.

Subjects:
- module: the compiled tav.version under test (TAV_MODULE), copied into a
  temporary package beside a _version.txt;
- pure:   bench/pure/tav_pure/version.py, the same ten-line body in Python,
  imported as tav_pure.version with its bytecode cached;
- floor:  bench/floor/call_floor.c, the three os.path calls made through
  PyObject_VectorcallMethod on a static os.path, with nothing else (METH_O;
  keyword calls go to its METH_FASTCALL | METH_KEYWORDS twin); floor_path is the same reading os.path afresh for each call, for reference;
- import floor: bench/floor/import_floor.c, an extension whose import only
  sets __version__ from the first line of its _version.txt through the
  host's open, and its variants: "+ required steps" (also takes, plainly,
  the steps that the module takes at every import: creation copies the
  import spec's attributes, the body's module-level names are bound, os.path
  computes the file's path, the file is read in a with statement, and a
  function type with the module's attribute tables is readied, with one
  instance, its annotations and code object), which the import target
  is measured against; for reference, "(stdio)" (reads with C stdio) and
  "+ symbols" (also binds every host symbol the module imports).

Every timing is interleaved (A B A B ..., the order rotated each round) so
that drift in the machine's speed falls on all subjects alike; figures are
medians with the interquartile range as spread.  Instruction counts come from
callgrind and do not move with machine noise.

On a free-threaded build the scaling part also measures calls per second from
1, 2, 4 and 8 threads at once, each pinned to its own CPU.

The parts live in bench/tav_bench/ (one file each: calls, imports, memory,
size, scaling, the report), and what each measuring process runs in
bench/tav_bench/children/.  The interpreter is PYTHON (default Debian's
/usr/bin/python3.11), the module TAV_MODULE; scripts/bench builds what is
needed.  See bench/README.md.
"""
import argparse
import os
import sys
import tempfile

from tav_bench.calls import bench_calls, bench_instructions
from tav_bench.common import timing_cpu
from tav_bench.imports import bench_imports, check_floor_function_type
from tav_bench.memory import bench_memory
from tav_bench.report import say_heading, say_targets, write_outputs
from tav_bench.scaling import bench_scaling
from tav_bench.size import bench_size
from tav_bench.subjects import (build_floors, find_arm64, find_module, host_facts, lay_out,
                                object_in)

# The parts of a run, in the order they run; --skip names them.
PARTS = {
    "calls": bench_calls,
    "instructions": bench_instructions,
    "imports": bench_imports,
    "memory": bench_memory,
    "size": bench_size,
    "scaling": bench_scaling,
}


class Bench:
    """One run: its settings, the laid-out subjects, and the figures and checks it gathers."""

    def __init__(self, args):
        self.quick = args.quick
        self.profile = args.profile
        self.python = args.python
        self.module = None if args.without_module else find_module(args.module)
        if self.module is not None and not self.module.exists():
            sys.exit("module under test not found: %s" % self.module)
        self.have_module = self.module is not None
        self.host = host_facts(self.python)
        if self.have_module and not self.module.name.endswith(self.host["suffix"]):
            sys.exit("module under test %s is not built for %s (extension suffix %s)" % (
                self.module, self.python, self.host["suffix"]))
        self.arm64 = find_arm64(args.arm64_module)
        self.cpu = timing_cpu(args.cpu)
        self.scaling_cpus = [int(c) for c in args.scaling_cpus.split(",")] if args.scaling_cpus else None
        self.root = None
        self.floors = None
        self.objects = {}  # package or floor name: the resolved path of its shared object
        self.report = {"quick": self.quick, "module": str(self.module) if self.have_module else None,
                       "python": self.python, "python_version": self.host["version"],
                       "free_threaded": self.host["free_threaded"]}
        self.checks = []  # (figure, value text, target text, ok)
        self.skipped = set()  # the parts left out (--skip)

    def rounds(self, quick, full):
        return quick if self.quick else full

    def lay_out(self, root):
        """Lays the subjects out in root and names each one's shared object."""
        self.root = lay_out(root, self.python, self.host, self.module, self.floors)
        packages = ["tav", "tav_pure"] + [n for n in self.floors if n.startswith("import_floor")]
        self.objects = {p: o for p in packages if (o := object_in(self.root, p, self.host))}
        self.objects["call_floor"] = os.path.realpath(self.root / self.floors["call_floor"].name)


def parse_args():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds (under a minute instead of about two)")
    ap.add_argument("--python", default=os.environ.get("PYTHON", "/usr/bin/python3.11"),
                    help="the interpreter that loads every subject, whose headers the floors are "
                    "built with (default: PYTHON, else /usr/bin/python3.11)")
    ap.add_argument("--module", help="the shared object under test (default: TAV_MODULE, "
                    "else build/native/tav/version*.so)")
    ap.add_argument("--without-module", action="store_true",
                    help="measure the pure-Python module and the floors only")
    ap.add_argument("--arm64-module", help="the arm64 shared object (default: build/arm64/tav/version*.so)")
    ap.add_argument("--cpu", type=int, default=None,
                    help="CPU to pin timing processes to (default: the idlest one; -1: none)")
    ap.add_argument("--scaling-cpus", help="comma-separated CPUs to pin the scaling part's "
                    "threads to, in order (default: the idlest ones, up to 8)")
    ap.add_argument("--profile", action="store_true",
                    help="print callgrind's per-function view even when every target is met")
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: " + ",".join(PARTS))
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--markdown", help="also write the figures as markdown tables to this file")
    ap.add_argument("--results", action="store_true",
                    help="also write them to bench/results/3.X.md, the interpreter's latest "
                    "figures (scripts/bench does so on a full run)")
    return ap.parse_args()


def main():
    args = parse_args()
    b = Bench(args)
    b.skipped = set(filter(None, args.skip.split(",")))
    say_heading(b)
    b.floors = build_floors(b.host, b.module)
    with tempfile.TemporaryDirectory(prefix="tav-bench-") as root:
        b.lay_out(root)
        if b.have_module:
            check_floor_function_type(b.python, b.root)
        for name, part in PARTS.items():
            if name not in b.skipped:
                part(b)
    say_targets(b.checks)
    b.report["checks"] = b.checks
    write_outputs(args, b)
    return 0


if __name__ == "__main__":
    sys.exit(main())

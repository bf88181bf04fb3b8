"""Paths, settings and the running of measuring processes, shared by every part."""
import os
import platform
import shlex
import subprocess
import sys
import time
from pathlib import Path

BENCH = Path(__file__).resolve().parent.parent
ROOT = BENCH.parent
OUT = ROOT / "build" / "bench"
VERSION_TXT = ROOT / "tav" / "_version.txt"
# The C++ whose attribute tables the "+ required steps" floor's type takes.
FUNCTION_TYPE_SOURCE = ROOT / "src" / "function" / "function_type.cpp"
KEPT_DUMPS = OUT / "callgrind"  # every callgrind dump, for callgrind_annotate by hand
# The scripts that the measuring processes run.
CHILDREN = Path(__file__).resolve().parent / "children"

# Compiled and linked like the module itself: hidden symbols, no unwind
# tables, no libgcc_s, unused sections dropped, one read-only/executable
# segment (fewer mappings for the loader to make).
CFLAGS = ["-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-ffunction-sections",
          "-fdata-sections", "-fno-asynchronous-unwind-tables", "-fno-unwind-tables",
          "-static-libgcc", "-Wl,--as-needed", "-Wl,--gc-sections", "-Wl,-z,noseparate-code",
          "-Wall", "-Wextra"]

# Shown with every figure: the command that produced it.
COMMANDS = []


def child(root, name):
    """The path of a measuring process's script, copied into the laid-out root
    (lay_out): run from there, its figures do not depend on where the tree lies."""
    return str(Path(root) / name)


def note_command(argv, cwd=None):
    text = " ".join(shlex.quote(str(a)) for a in argv)
    if cwd:
        text = "(cd %s && %s)" % (shlex.quote(str(cwd)), text)
    COMMANDS.append(text)
    return text


def say(*parts):
    print(*parts, flush=True)


def child_env():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONHASHSEED"] = "0"  # the same dict layouts in every process
    return env


def run_child(argv, **kwargs):
    """Runs a measuring process; its output, or its error output on failure."""
    proc = subprocess.run(argv, capture_output=True, text=True, env=child_env(), **kwargs)
    if proc.returncode != 0:
        sys.exit("failed (exit %d): %s\n%s" % (proc.returncode, " ".join(map(str, argv)),
                                                proc.stderr[-4000:]))
    return proc.stdout


def idle_shares(look=0.5):
    """{CPU: the share of a short look at /proc/stat it spent idle}, for the allowed CPUs."""
    allowed = os.sched_getaffinity(0)

    def times():
        with open("/proc/stat") as f:
            return {int(p[0][3:]): (int(p[4]), sum(map(int, p[1:]))) for p in map(str.split, f)
                    if p[0].startswith("cpu") and p[0] != "cpu"}
    a = times()
    time.sleep(look)
    b = times()
    return {c: (b[c][0] - a[c][0]) / max(b[c][1] - a[c][1], 1)
            for c in sorted(allowed) if c in a and c in b}


def idlest_cpu():
    """The allowed CPU that was idle the longest over a short look at /proc/stat."""
    try:
        shares = idle_shares()
        return max(shares, key=lambda c: (shares[c], c))
    except (OSError, ValueError, IndexError):
        return max(os.sched_getaffinity(0))


def timing_cpu(asked):
    """The CPU that timing processes are pinned to: the one asked, else the idlest; -1: none."""
    if asked is None:
        return idlest_cpu()
    return None if asked < 0 else asked


def pinned(cpu):
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"

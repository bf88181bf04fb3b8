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

The interpreter is PYTHON (default Debian's /usr/bin/python3.11), the module
TAV_MODULE; scripts/bench builds what is needed.  See bench/README.md.
"""
import argparse
import glob
import json
import os
import platform
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import function_tables

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
OUT = ROOT / "build" / "bench"
VERSION_TXT = ROOT / "tav" / "_version.txt"
# The C++ whose attribute tables the "+ required steps" floor's type takes.
FUNCTION_TYPE_SOURCE = ROOT / "src" / "function" / "function_type.cpp"
KEPT_DUMPS = OUT / "callgrind"  # every callgrind dump, for callgrind_annotate by hand

# Compiled and linked like the module itself: hidden symbols, no unwind
# tables, no libgcc_s, unused sections dropped, one read-only/executable
# segment (fewer mappings for the loader to make).
CFLAGS = ["-O2", "-shared", "-fPIC", "-fvisibility=hidden", "-ffunction-sections",
          "-fdata-sections", "-fno-asynchronous-unwind-tables", "-fno-unwind-tables",
          "-static-libgcc", "-Wl,--as-needed", "-Wl,--gc-sections", "-Wl,-z,noseparate-code",
          "-Wall", "-Wextra"]

# The argument every call gets: one str, the same object for all subjects.
ARG = "/usr/lib/python3/dist-packages/tav/__init__.py"

class Target:
    """A limit on a figure, and how the target table shows it."""

    def __init__(self, limit, shown):
        self.limit, self.shown = limit, shown

    def check(self, figure, value_text, value):
        return (figure, value_text, self.shown, value <= self.limit)


def missed(checks):
    """Whether a target among checks is missed (reference rows have no target to miss)."""
    return any(ok is False for _, _, _, ok in checks)


def reference(figure, value_text):
    """A row of the target table with no limit."""
    return (figure, value_text, "(for reference)", None)


TARGETS = {
    "pos_share": Target(0.03, "<= 3%"),      # overhead over the C floor, positional
    "kw_share": Target(0.05, "<= 5%"),       # overhead over the C floor, by keyword
    "fail_ratio": Target(0.75, "<= 0.75"),   # failing call against pure Python
    "import_ratio": Target(1.05, "<= 1.05"),  # import self time against floor + required steps
    "size": Target(32 * 1024, "<= 32 KiB"),  # stripped shared object, each platform
}

# The call kinds with an overhead target, and the target of each.
OVERHEAD_KINDS = {"pos": "pos_share", "kw": "kw_share"}
KIND_NAMES = {"pos": "positional", "kw": "keyword"}

# Shown with every figure: the command that produced it.
COMMANDS = []


def note_command(argv, cwd=None):
    text = " ".join(shlex.quote(str(a)) for a in argv)
    if cwd:
        text = "(cd %s && %s)" % (shlex.quote(str(cwd)), text)
    COMMANDS.append(text)
    return text


def say(*parts):
    print(*parts, flush=True)


# --------------------------------------------------------------------------
# Building and laying out the subjects


def module_symbols(module):
    """The host symbols that the module imports (not libc's, not weak ones)."""
    out = subprocess.run(["nm", "-D", "--undefined-only", str(module)], check=True,
                         capture_output=True, text=True).stdout
    return [parts[1] for parts in map(str.split, out.splitlines())
            if len(parts) == 2 and parts[0] == "U" and "@" not in parts[1]]


def host_facts(python):
    """What the floors' build and the report need from the interpreter: its
    version, header directory and extension-module suffix."""
    script = ("import json, sys, sysconfig; print(json.dumps({'version': sys.version.split()[0], "
              "'include': sysconfig.get_path('include'), 'suffix': sysconfig.get_config_var('EXT_SUFFIX')}))")
    facts = json.loads(subprocess.run([python, "-c", script], check=True, capture_output=True,
                                      text=True).stdout)
    if not (Path(facts["include"]) / "Python.h").exists():
        sys.exit("no Python.h in %s, the header directory of %s" % (facts["include"], python))
    return facts


def include_flags(host):
    include = Path(host["include"])
    flags = ["-I%s" % include]
    # Debian's pyconfig.h includes its multiarch twin from the directory above;
    # outside /usr/include (an unpacked package tree) that is no system directory.
    if include.parent != Path("/usr/include"):
        flags.append("-idirafter%s" % include.parent)
    return flags


def write_symbol_table(module):
    """A C file that refers to every host symbol the module imports; its path."""
    symbols = module_symbols(module)
    table = OUT / "module_symbols.c"
    table.write_text(
        "/* Generated by bench/run.py: the host symbols that %s imports. */\n"
        "typedef void (*symbol)(void);\n%s"
        "symbol const volatile import_floor_symbols[] = {\n%s};\n" % (
            module.name, "".join("extern void %s(void);\n" % n for n in symbols),
            "".join("    %s,\n" % n for n in symbols)))
    return table


def write_function_tables():
    """build/bench/function_tables.h, from the module's function type."""
    shown = FUNCTION_TYPE_SOURCE.relative_to(ROOT)
    try:
        text = function_tables.header(FUNCTION_TYPE_SOURCE, shown)
    except (OSError, function_tables.TableError) as e:
        sys.exit("cannot take the function type's attribute tables: %s" % e)
    (OUT / "function_tables.h").write_text(text)


def floor_jobs(module):
    """(name, sources, flags) of each floor; the import floors are named as their packages."""
    floor = str(BENCH / "floor" / "import_floor.c")
    jobs = [
        ("call_floor", [str(BENCH / "floor" / "call_floor.c")], []),
        ("import_floor", [floor], []),
        ("import_floor_stdio", [floor], ["-DIMPORT_FLOOR_STDIO"]),
        ("import_floor_required", [floor], ["-DIMPORT_FLOOR_REQUIRED", "-I%s" % OUT]),
    ]
    if module:
        jobs.append(("import_floor_symbols", [floor, str(write_symbol_table(module))],
                     ["-DIMPORT_FLOOR_SYMBOLS"]))
    return jobs


def build_floors(host, module):
    """Compiles the floors into build/bench; {name: path}."""
    OUT.mkdir(parents=True, exist_ok=True)
    write_function_tables()
    built = {}
    for name, sources, flags in floor_jobs(module):
        target = OUT / (name + host["suffix"])
        argv = ["gcc", *CFLAGS, *include_flags(host), *flags, "-o", str(target), *sources]
        say("build:", note_command(argv))  # under a second: always, so flags never go stale
        subprocess.run(argv, check=True)
        built[name] = target
    return built


def lay_out(root, python, host, module, floors):
    """Fills root with one package per subject, each beside the same _version.txt."""
    root = Path(root)

    def package(name, so=None):
        pkg = root / name
        pkg.mkdir()
        (pkg / "__init__.py").write_text("")
        shutil.copy(VERSION_TXT, pkg / "_version.txt")
        if so is not None:
            shutil.copy(so, pkg / ("version" + host["suffix"]))
        return pkg

    if module:
        package("tav", module)
    pure = package("tav_pure")
    shutil.copy(BENCH / "pure" / "tav_pure" / "version.py", pure / "version.py")
    # Bytecode cached, as an installed package has it.
    subprocess.run([python, "-c",
                    "import py_compile, sys; py_compile.compile(sys.argv[1], doraise=True)",
                    str(pure / "version.py")], check=True)
    for name, so in floors.items():
        if name.startswith("import_floor"):
            package(name, so)
    shutil.copy(floors["call_floor"], root / floors["call_floor"].name)
    return root


def child_env():
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    env["PYTHONHASHSEED"] = "0"  # the same dict layouts in every process
    return env


def idlest_cpu():
    """The allowed CPU that was idle the longest over a short look at /proc/stat."""
    allowed = os.sched_getaffinity(0)

    def idle():
        with open("/proc/stat") as f:
            return {int(p[0][3:]): int(p[4]) for p in map(str.split, f)
                    if p[0].startswith("cpu") and p[0] != "cpu"}
    try:
        a = idle()
        time.sleep(0.5)
        b = idle()
        return max((c for c in allowed if c in a and c in b), key=lambda c: (b[c] - a[c], c))
    except (OSError, ValueError, IndexError):
        return max(allowed)


def run_child(argv, **kwargs):
    """Runs a measuring process; its output, or its error output on failure."""
    proc = subprocess.run(argv, capture_output=True, text=True, env=child_env(), **kwargs)
    if proc.returncode != 0:
        sys.exit("failed (exit %d): %s\n%s" % (proc.returncode, " ".join(map(str, argv)),
                                                proc.stderr[-4000:]))
    return proc.stdout


def pinned(cpu):
    if cpu is None:
        return None
    return lambda: os.sched_setaffinity(0, {cpu})


# --------------------------------------------------------------------------
# Statistics


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 4:
        return xs[0], statistics.median(xs), xs[-1]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[1], q[2]


def fmt_spread(xs, unit="ns", digits=1):
    lo, med, hi = quartiles(xs)
    return "%.*f %s (IQR %.*f..%.*f)" % (digits, med, unit, digits, lo, digits, hi)


def verdict(ok):
    return "-" if ok is None else "ok" if ok else "MISSED"


# --------------------------------------------------------------------------
# Call cost in time

# What both call measurements share, the subjects and the calls. The child's last
# argument says whether the module under test is there.
CALL_SUBJECTS_SCRIPT = r'''
import gc, itertools, json, sys, time, timeit
root, have_module = sys.argv[1], sys.argv[-1] == "1"
sys.path.insert(0, root)
import tav_pure.version as pure
import call_floor as floor
subjects = {"pure": pure.get_version_path, "floor": floor.get_version_path,
            "floor_path": floor.get_version_path_reading_path,
            "floor_vectorcall": floor.get_version_path_vectorcall}
# The floor's keyword call goes to its keyword entry (its plain one is METH_O).
by_kind = {("floor", "kw"): floor.get_version_path_by_keyword}
if have_module:
    import tav.version as module
    subjects["module"] = module.get_version_path
p = %(arg)r
STMTS = {
    "pos": "f(p)",
    "kw": "f(py_file_path=p)",
    "fail": "try:\n    f()\nexcept TypeError:\n    pass",
}
def call_cases():
    """(subject, kind, timer) of each measured call."""
    for name in ("module", "pure", "floor", "floor_path", "floor_vectorcall"):
        if name not in subjects:
            continue
        for kind in ("pos", "kw", "fail"):
            if name == "floor_path" and kind != "pos" or name == "floor_vectorcall" and kind == "fail":
                continue
            f = by_kind.get((name, kind), subjects[name])
            yield name, kind, timeit.Timer(STMTS[kind], globals={"f": f, "p": p})
'''


CALLS_SCRIPT = r'''
rounds, number = int(sys.argv[2]), int(sys.argv[3])
expected = pure.get_version_path(p)
for name, f in subjects.items():
    assert f(p) == expected, (name, f(p), expected)
cases = list(call_cases())
for name, kind, t in cases:
    t.timeit(max(number // 10, 100))  # warm the specialising interpreter and caches
samples = {"%s/%s" % (name, kind): [] for name, kind, _ in cases}
gc.disable()
for r in range(rounds):
    k = r % len(cases)
    for name, kind, t in cases[k:] + cases[:k]:
        samples["%s/%s" % (name, kind)].append(t.timeit(number) / number * 1e9)
print(json.dumps(samples))
'''


def measure_calls(python, root, rounds, number, have_module, cpu):
    script = CALL_SUBJECTS_SCRIPT % {"arg": ARG} + CALLS_SCRIPT
    path = Path(root) / "bench_calls.py"
    path.write_text(script)
    argv = [python, str(path), str(root), str(rounds), str(number), "1" if have_module else "0"]
    cmd = note_command(argv) + (" [pinned to CPU %d]" % cpu if cpu is not None else "")
    t0 = time.monotonic()
    out = run_child(argv, preexec_fn=pinned(cpu))
    return json.loads(out), cmd, time.monotonic() - t0


# --------------------------------------------------------------------------
# Call cost in instructions

CALLGRIND_SCRIPT = r'''
n = int(sys.argv[2])
regions = []
for name, kind, t in call_cases():
    inner = t.inner
    inner(itertools.repeat(None, 200), time.perf_counter)  # warm up
    # Each collect() is one callgrind dump: first no calls, then n calls.
    for count in (0, n):
        floor.collect(lambda: inner(itertools.repeat(None, count), time.perf_counter))
        regions.append(["%s/%s" % (name, kind), count])
print(json.dumps(regions))
'''


def callgrind(out_file):
    """The valgrind command that counts inside call_floor.collect() alone, one dump per call."""
    return ["valgrind", "--tool=callgrind", "--collect-atstart=no",
            "--toggle-collect=tav_bench_collect", "--dump-after=tav_bench_collect",
            "--compress-strings=no",  # each dump readable on its own
            "--callgrind-out-file=%s" % out_file]


def callgrind_totals(path):
    with open(path) as f:
        for line in f:
            if line.startswith("summary:") or line.startswith("totals:"):
                return int(line.split()[1])
    raise RuntimeError("no totals in %s" % path)


def keep_dump(dump, name):
    """Copies a callgrind dump into build/bench/callgrind, for callgrind_annotate by hand; its path."""
    kept = KEPT_DUMPS / name
    shutil.copy(dump, kept)
    return str(kept)


def numbered_dumps(cgdir, expected):
    # Dumps are numbered in order: callgrind.out.1, .2, ...; the final
    # end-of-run dump (no suffix) holds nothing collected.
    dumps = sorted(glob.glob(str(cgdir / "callgrind.out.*")),
                   key=lambda p: int(p.rsplit(".", 1)[1]))
    if len(dumps) < expected:
        raise RuntimeError("expected %d callgrind dumps, found %d" % (expected, len(dumps)))
    return dumps


def measure_instructions(python, root, n, have_module):
    path = Path(root) / "bench_callgrind.py"
    path.write_text(CALL_SUBJECTS_SCRIPT % {"arg": ARG} + CALLGRIND_SCRIPT)
    cgdir = Path(root) / "callgrind"
    cgdir.mkdir(exist_ok=True)
    argv = callgrind(cgdir / "callgrind.out") + [
        python, str(path), str(root), str(n), "1" if have_module else "0"]
    cmd = note_command(argv)
    t0 = time.monotonic()
    regions = json.loads(run_child(argv).strip().splitlines()[-1])
    shutil.rmtree(KEPT_DUMPS, ignore_errors=True)
    KEPT_DUMPS.mkdir(parents=True)
    files = {}
    for (case, count), dump in zip(regions, numbered_dumps(cgdir, len(regions))):
        files.setdefault(case, {})[count] = keep_dump(
            dump, "%s-%d.out" % (case.replace("/", "-"), count))
    result = {case: (callgrind_totals(by_count[n]) - callgrind_totals(by_count[0])) / n
              for case, by_count in files.items()}
    return result, files, cmd, time.monotonic() - t0


def read_profile(path):
    """Self Ir by function and inclusive Ir of each call, from one callgrind dump.

    This is callgrind_annotate's per-function view (--inclusive=no) and its
    --tree=calling view, read straight from the dump: callgrind_annotate
    counts calls that began before collection started (calls=0) as self cost
    of the callers, which hides what the subject itself costs.
    Returns ({function: self Ir}, {(function, object): {callee: Ir}}).
    """
    self_cost, tree = {}, {}
    ob = fn_key = cfn = None
    after_calls = False
    with open(path) as f:
        for line in f:
            key, _, value = line.partition("=")
            if key == "ob":
                ob = value.strip()
            elif key == "fn":
                fn_key = (merged_recursion(value), ob)
            elif key == "cfn":
                cfn = merged_recursion(value)
            elif key == "calls":
                after_calls = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                add_cost(self_cost, tree, fn_key, ob, cfn if after_calls else None, cost)
                after_calls = False
    return self_cost, tree


def merged_recursion(name):
    """A function's name with callgrind's recursion-level suffix ('2, '3, ...) dropped."""
    return re.sub(r"'\d+$", "", name.strip())


def add_cost(self_cost, tree, fn_key, ob, callee, cost):
    """Counts one cost line of fn_key in object ob: a call's inclusive cost when callee
    is set, else self cost."""
    callees = tree.setdefault(fn_key, {})
    key = callee if callee is not None else (None, "self")
    callees[key] = callees.get(key, 0) + cost
    if callee is None:
        self_cost[fn_key[0]] = self_cost.get(fn_key[0], 0) + cost
        by_object = (None, os.path.basename(ob or "?"))
        self_cost[by_object] = self_cost.get(by_object, 0) + cost


def per_call(full, empty, n):
    return {k: (full.get(k, 0) - empty.get(k, 0)) / n for k in set(full) | set(empty)}


def print_tree(files, n, owner, label):
    """The subject's own functions with the host calls each makes, Ir per call."""
    _, tree = read_profile(files[n])
    own = []
    for (func, ob), callees in tree.items():
        if ob and owner in ob:
            self_ir = callees.get((None, "self"), 0)
            calls = {k: v for k, v in callees.items() if k != (None, "self")}
            own.append((self_ir + sum(calls.values()), self_ir, func, calls))
    say("  %s: its own functions (Ir per call: inclusive, self) and the calls each makes" % label)
    for total, self_ir, func, calls in sorted(own, key=lambda t: -t[0]):
        say("    %9.1f %7.1f  %s" % (total / n, self_ir / n, func))
        for callee, cost in sorted(calls.items(), key=lambda kv: -kv[1]):
            if cost / n >= 0.5:
                say("    %17s %9.1f  -> %s" % ("", cost / n, callee))


def print_profile(label, files_a, files_b, name_a, name_b, owner_a, owner_b, n, top=20):
    say("\n-- profile, %s: %s against %s (callgrind, per-function self cost)" %
        (label, name_a, name_b))
    self_of = lambda files, count: read_profile(files[count])[0]
    a = per_call(self_of(files_a, n), self_of(files_a, 0), n)
    b = per_call(self_of(files_b, n), self_of(files_b, 0), n)
    objects = sorted((k for k in set(a) | set(b) if isinstance(k, tuple)),
                     key=lambda k: -max(a.get(k, 0), b.get(k, 0)))
    funcs = sorted((k for k in set(a) | set(b) if not isinstance(k, tuple)),
                   key=lambda k: -abs(a.get(k, 0) - b.get(k, 0)))
    say("  self Ir per %-5s %10s %10s %10s  function" % ("call" if n > 1 else "run", name_a, name_b,
                                                        "difference"))
    for k in funcs[:top]:
        if abs(a.get(k, 0) - b.get(k, 0)) >= 0.5:
            say("  %17s %10.1f %10.1f %+10.1f  %s" % ("", a.get(k, 0), b.get(k, 0),
                                                     a.get(k, 0) - b.get(k, 0), k))
    for k in objects:
        if max(a.get(k, 0), b.get(k, 0)) >= 0.5:
            say("  %17s %10.1f %10.1f %+10.1f  (all in %s)" % ("", a.get(k, 0), b.get(k, 0),
                                                             a.get(k, 0) - b.get(k, 0), k[1]))
    total_a = sum(v for k, v in a.items() if isinstance(k, tuple))
    total_b = sum(v for k, v in b.items() if isinstance(k, tuple))
    say("  %17s %10.1f %10.1f %+10.1f  (all)" % ("", total_a, total_b, total_a - total_b))
    print_tree(files_a, n, owner_a, name_a)
    if owner_b:
        print_tree(files_b, n, owner_b, name_b)


# --------------------------------------------------------------------------
# Import cost and memory

IMPORT_FLOOR = "import floor"
SYMBOLS_FLOOR = "import floor + symbols"
REQUIRED_FLOOR = "import floor + required steps"  # what the import target is measured against
IMPORT_SUBJECTS = [
    ("module", "tav.version"),
    ("pure", "tav_pure.version"),
    (IMPORT_FLOOR, "import_floor.version"),
    ("import floor (stdio)", "import_floor_stdio.version"),
    (SYMBOLS_FLOOR, "import_floor_symbols.version"),
    (REQUIRED_FLOOR, "import_floor_required.version"),
]
# Subjects that exist only with a module under test.
NEEDS_MODULE = {"module", SYMBOLS_FLOOR}


def import_subjects(have_module):
    """(label, module name) of each import measured."""
    return [s for s in IMPORT_SUBJECTS if have_module or s[0] not in NEEDS_MODULE]


def import_self_us(stderr, name):
    for line in stderr.splitlines():
        if line.startswith("import time:") and line.rsplit("|", 1)[-1].strip() == name:
            return int(line.split(":", 1)[1].split("|")[0])
    raise RuntimeError("no import time for %s in:\n%s" % (name, stderr))


IMPORT_CALLGRIND_SCRIPT = r'''
import sys
root, name = sys.argv[1], sys.argv[2]
sys.path.insert(0, root)
import call_floor as floor
__import__(name.split(".")[0])   # the package itself is not what is measured
floor.collect(lambda: None)                # dump 1: the empty region
floor.collect(lambda: __import__(name))    # dump 2: the import
'''


def start_import_callgrind(python, script, root, name):
    """Starts one import of `name` under callgrind; (its dump directory, the process, argv)."""
    out = Path(root) / ("import-%s" % name.split(".")[0])
    out.mkdir()
    argv = callgrind(out / "callgrind.out") + [python, str(script), str(root), name]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    return out, proc, argv


def finish_import_callgrind(name, out, proc):
    """The kept dumps of one import under callgrind: {0: empty region, 1: the import}."""
    _, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError("callgrind import of %s failed:\n%s" % (name, err.decode()[-2000:]))
    return {count: keep_dump(out / ("callgrind.out.%d" % part),
                             "import-%s-%d.out" % (name.split(".")[0], count))
            for count, part in ((0, 1), (1, 2))}


def measure_import_instructions(python, root, have_module):
    """Instructions of one import per subject, each in its own process under callgrind."""
    script = Path(root) / "bench_import_callgrind.py"
    script.write_text(IMPORT_CALLGRIND_SCRIPT)
    KEPT_DUMPS.mkdir(parents=True, exist_ok=True)
    # Instruction counts do not depend on what else runs: all at once.
    started = [(label, name, *start_import_callgrind(python, script, root, name))
               for label, name in import_subjects(have_module)]
    _, _, out, _, argv = started[0]
    cmd = note_command([a.replace(str(out), str(Path(root) / "import-PKG")) for a in argv[:-1]]
                       + ["PKG.version"])
    files = {label: finish_import_callgrind(name, out, proc)
             for label, name, out, proc, _ in started}
    result = {label: callgrind_totals(kept[1]) - callgrind_totals(kept[0])
              for label, kept in files.items()}
    return result, files, cmd


FUNCTION_TYPE_SCRIPT = r'''
import json, sys
sys.path.insert(0, sys.argv[1])
import tav.version as module, import_floor_required.version as floor
def descriptors(f):
    return sorted([name, type(value).__name__] for name, value in vars(type(f)).items())
print(json.dumps([descriptors(module.get_version_path), descriptors(floor.get_version_path)]))
'''


def check_floor_function_type(python, root):
    """The "+ required steps" floor readies a function type with the module's
    descriptors: the same names, each of the same kind (getset, member, method, slot wrapper)."""
    module, floor = json.loads(run_child([python, "-c", FUNCTION_TYPE_SCRIPT, str(root)]))
    missing = [d for d in module if d not in floor]
    extra = [d for d in floor if d not in module]
    if missing or extra:
        sys.exit("the import floor's function type differs from the module's (bench/floor/"
                 "import_floor.c): missing %s, extra %s" % (missing, extra))


def check_versions(python, root, subjects):
    """Every subject's import gives the same __version__: the file's first line."""
    script = ("import importlib, json, sys; sys.path.insert(0, sys.argv[1]); print(json.dumps("
              "[importlib.import_module(n).__version__ for n in sys.argv[2:]]))")
    out = run_child([python, "-c", script, str(root), *(n for _, n in subjects)])
    first = VERSION_TXT.read_text().splitlines(True)[0]
    for (label, _), got in zip(subjects, json.loads(out)):
        if got != first:
            raise RuntimeError("%s: __version__ %r, expected %r" % (label, got, first))


def measure_imports(python, root, rounds, have_module, cpu):
    subjects = import_subjects(have_module)
    check_versions(python, root, subjects)
    samples = {label: [] for label, _ in subjects}
    template = [python, "-X", "importtime", "-c", "import {name}"]
    note_command([python, "-X", "importtime", "-c", "import NAME"], cwd=root)
    t0 = time.monotonic()
    for r in range(rounds):
        k = r % len(subjects)
        for label, name in subjects[k:] + subjects[:k]:
            argv = [a.format(name=name) for a in template]
            proc = subprocess.run(argv, cwd=root, capture_output=True, text=True,
                                  env=child_env(), preexec_fn=pinned(cpu))
            if proc.returncode != 0:
                raise RuntimeError("import of %s failed:\n%s" % (name, proc.stderr))
            samples[label].append(import_self_us(proc.stderr, name))
    return samples, COMMANDS[-1], time.monotonic() - t0


RSS_SCRIPT = r'''
import json, resource, sys
name = sys.argv[1]
pkg = name.split(".")[0]
def resident():
    # Resident KiB by kind of mapping: the imported object's own file, other
    # files (host code that this import touches first), and private memory.
    kinds = {"own": 0, "host": 0, "private": 0}
    kind = None
    with open("/proc/self/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):   # a mapping's header line
                path = parts[5] if len(parts) > 5 else ""
                kind = ("own" if "/%s/" % pkg in path else
                        "host" if path.startswith("/") else "private")
            elif parts[0] == "Rss:":
                kinds[kind] += int(parts[1])
    kinds["faults"] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    return kinds
__import__(pkg)   # the package itself is not what is measured
resident()
before = resident()
__import__(name)
after = resident()
print(json.dumps({k: after[k] - before[k] for k in before}))
'''


# The kinds of resident memory that RSS_SCRIPT reports, besides its page faults.
RESIDENT_KINDS = ("own", "host", "private")


def measure_memory(python, root, rounds, have_module):
    subjects = import_subjects(have_module)
    path = Path(root) / "bench_rss.py"
    path.write_text(RSS_SCRIPT)
    cmd = note_command([python, str(path), "NAME"], cwd=root)
    added = {label: {k: [] for k in RESIDENT_KINDS + ("faults",)} for label, _ in subjects}
    for r in range(rounds):
        for label, name in subjects:
            out = run_child([python, str(path), name], cwd=root)
            for k, v in json.loads(out).items():
                added[label][k].append(v)
    return added, cmd


# --------------------------------------------------------------------------
# Size


def stripped_size(so, strip):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "stripped.so"
        subprocess.run([strip, "--strip-all", "-o", str(out), str(so)], check=True)
        return out.stat().st_size


def sizes(module, arm64, floors):
    rows = []
    if module:
        rows.append(("x86_64", "module", module, "strip"))
    if arm64:
        strip = shutil.which("aarch64-linux-gnu-strip") or shutil.which("llvm-strip")
        if strip:
            rows.append(("arm64", "module", arm64, strip))
        else:
            say("   arm64: no aarch64-linux-gnu-strip (binutils-aarch64-linux-gnu), not measured")
    rows.append(("x86_64", "import floor", floors["import_floor"], "strip"))
    rows.append(("x86_64", "call floor", floors["call_floor"], "strip"))
    result = []
    for plat, label, so, strip in rows:
        result.append((plat, label, Path(so), Path(so).stat().st_size, stripped_size(so, strip), strip))
    return result


# --------------------------------------------------------------------------


def find_module(explicit):
    if explicit:
        return Path(explicit)
    if os.environ.get("TAV_MODULE"):
        return Path(os.environ["TAV_MODULE"])
    found = sorted(glob.glob(str(ROOT / "build" / "native" / "tav" / "version*.so")))
    return Path(found[0]) if found else None


def find_arm64(explicit):
    if explicit:
        return Path(explicit)
    found = sorted(glob.glob(str(ROOT / "build" / "arm64" / "tav" / "version*.so")))
    return Path(found[0]) if found else None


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
        self.root = None
        self.floors = None
        self.report = {"quick": self.quick, "module": str(self.module) if self.have_module else None,
                       "python": self.python, "python_version": self.host["version"]}
        self.checks = []  # (figure, value text, target text, ok)

    def rounds(self, quick, full):
        return quick if self.quick else full


def timing_cpu(asked):
    """The CPU that timing processes are pinned to: the one asked, else the idlest; -1: none."""
    if asked is None:
        return idlest_cpu()
    return None if asked < 0 else asked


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
    ap.add_argument("--profile", action="store_true",
                    help="print callgrind's per-function view even when every target is met")
    ap.add_argument("--skip", default="", help="comma-separated parts to leave out: " + ",".join(PARTS))
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--markdown", help="also write a summary for the README to this file")
    return ap.parse_args()


def say_heading(b):
    say("tav.version benchmark%s, %s" % (" (quick)" if b.quick else "",
                                          time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    say("machine: %s, %s, %d CPUs; interpreter %s (Python %s)" % (
        platform.machine(), cpu_model(), os.cpu_count(), b.python, b.host["version"]))
    say("module under test: %s" % (b.module if b.have_module
                                   else "(none: --without-module or not built)"))


def bench_calls(b):
    # Short batches, many rounds: the batches compared are close in time.
    rounds, number = b.rounds((250, 1000), (1000, 2000))
    samples, cmd, took = measure_calls(b.python, b.root, rounds, number, b.have_module, b.cpu)
    b.report["calls_ns"] = samples
    say("\n== Call cost: ns per call, median of %d interleaved rounds of %d calls (%.0f s)" %
        (rounds, number, took))
    say("   " + cmd)
    for case, xs in samples.items():
        say("   %-15s %s" % (case, fmt_spread(xs)))
    b.checks += call_checks(samples, b.have_module)


def bench_instructions(b):
    if not shutil.which("valgrind"):
        say("\n== Instructions: valgrind not installed, skipped")
        return
    n = b.rounds(500, 2000)
    ir, files, cmd, took = measure_instructions(b.python, b.root, n, b.have_module)
    b.report["calls_ir"] = ir
    say("\n== Call cost: instructions per call, (%d calls - 0 calls) / %d under callgrind (%.0f s)" %
        (n, n, took))
    say("   " + cmd)
    for case, v in ir.items():
        say("   %-15s %8.1f Ir" % (case, v))
    ir_checks = instruction_checks(ir, b.have_module)
    b.checks += ir_checks
    if b.have_module and (b.profile or missed(ir_checks)):
        print_call_profiles(files, n)


def print_call_profiles(files, n):
    own = "/tav/version"
    print_profile("positional call", files["module/pos"], files["floor/pos"],
                  "module", "floor", own, "call_floor", n)
    print_profile("keyword call", files["module/kw"], files["floor/kw"],
                  "module", "floor", own, "call_floor", n)
    print_profile("failing call", files["module/fail"], files["pure/fail"],
                  "module", "pure", own, None, n)


def bench_imports(b):
    rounds = b.rounds(40, 250)
    samples, cmd, took = measure_imports(b.python, b.root, rounds, b.have_module, b.cpu)
    b.report["import_us"] = samples
    say("\n== Import: -X importtime self time in fresh processes, µs, %d interleaved rounds (%.0f s)" %
        (rounds, took))
    say("   " + cmd + "   (NAME: %s)" % ", ".join(n for l, n in IMPORT_SUBJECTS if l in samples))
    for label, xs in samples.items():
        say("   %-30s %s" % (label, fmt_spread(xs, "µs", 0)))
    symbols = {"module": b.module, REQUIRED_FLOOR: b.floors["import_floor_required"]}
    import_ok = import_checks(samples, b.have_module, b.checks,
                              {label: len(module_symbols(so)) for label, so in symbols.items()}
                              if b.have_module else {})
    if shutil.which("valgrind"):
        bench_import_instructions(b, import_ok)


def bench_import_instructions(b, import_ok):
    ir, files, cmd = measure_import_instructions(b.python, b.root, b.have_module)
    b.report["import_ir"] = ir
    say("\n== Import: instructions of one import under callgrind (import - empty region)")
    say("   " + cmd)
    for label, v in ir.items():
        say("   %-30s %9d Ir   %.3f of the import floor" % (label, v, v / ir[IMPORT_FLOOR]))
    if not b.have_module:
        return
    say_import_gap(ir, lambda a, c: ir[a] - ir[c], "Ir")
    b.checks.append(reference("import instructions against floor + required steps",
                              "%.3f (%+d Ir)" % (ir["module"] / ir[REQUIRED_FLOOR],
                                                 ir["module"] - ir[REQUIRED_FLOOR])))
    if b.profile or not import_ok:
        print_profile("import", files["module"], files[REQUIRED_FLOOR], "module",
                      "required", "/tav/", "/import_floor_required/", 1)


def bench_memory(b):
    rounds = b.rounds(5, 15)
    added, cmd = measure_memory(b.python, b.root, rounds, b.have_module)
    b.report["rss_kib"] = added
    say("\n== Memory an import adds: resident KiB from /proc/self/smaps after - before, "
        "median of %d processes" % rounds)
    say("   " + cmd)
    for label, by_kind in added.items():
        own, host, private = (statistics.median(by_kind[k]) for k in RESIDENT_KINDS)
        say("   %-30s %5.0f KiB = %4.0f its own file + %4.0f host code first touched + %4.0f private;"
            " %3.0f page faults" % (label, own + host + private, own, host, private,
                                    statistics.median(by_kind["faults"])))


def bench_size(b):
    rows = sizes(b.module, b.arm64, b.floors)
    b.report["size"] = [(p, l, str(s), built, st) for p, l, s, built, st, _ in rows]
    say("\n== Size of the shared object (as built / stripped with `STRIP --strip-all`)")
    for plat, label, so, built, stripped, strip in rows:
        say("   %-7s %-13s %7d B built  %7d B stripped (%s)  %s" % (
            plat, label, built, stripped, os.path.basename(strip), so))
        if label == "module":
            b.checks.append(TARGETS["size"].check("size stripped, %s" % plat,
                                                  "%.1f KiB" % (stripped / 1024), stripped))
    if b.have_module and not b.arm64:
        say("   arm64: no build/arm64/tav/version*.so, not measured")


# The parts of a run, in the order they run; --skip names them.
PARTS = {
    "calls": bench_calls,
    "instructions": bench_instructions,
    "imports": bench_imports,
    "memory": bench_memory,
    "size": bench_size,
}


def say_targets(checks):
    say("\n== Targets")
    for figure, value, target, ok in checks:
        say("   %-51s %-26s %-16s %s" % (figure, value, target, verdict(ok)))


def write_outputs(args, b):
    if args.json:
        Path(args.json).write_text(json.dumps(b.report, indent=1))
    if args.markdown:
        Path(args.markdown).write_text(markdown(b.report, b.checks, b.quick))
        say("\nmarkdown summary written to %s" % args.markdown)


def main():
    args = parse_args()
    skip = set(filter(None, args.skip.split(",")))
    b = Bench(args)
    say_heading(b)
    b.floors = build_floors(b.host, b.module)
    with tempfile.TemporaryDirectory(prefix="tav-bench-") as root:
        b.root = lay_out(root, b.python, b.host, b.module, b.floors)
        if b.have_module:
            check_floor_function_type(b.python, b.root)
        for name, part in PARTS.items():
            if name not in skip:
                part(b)
    say_targets(b.checks)
    b.report["checks"] = b.checks
    write_outputs(args, b)
    return 0


def markdown_table(header, rows):
    """A markdown table with a blank line after it, or nothing when there are no rows."""
    if not rows:
        return []
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    return lines + ["| " + " | ".join(row) + " |" for row in rows] + [""]


def spread_cell(xs):
    lo, med, hi = quartiles(xs)
    return "%.0f (%.0f..%.0f)" % (med, lo, hi)


def call_rows(report):
    ir = report.get("calls_ir", {})
    return [(case, spread_cell(xs), "%.0f" % ir[case] if case in ir else "-")
            for case, xs in report.get("calls_ns", {}).items()]


def import_rows(report):
    import_ir, rss = report.get("import_ir", {}), report.get("rss_kib", {})

    def resident(label):
        if label not in rss:
            return "-"
        return "%.0f" % sum(statistics.median(rss[label][k]) for k in RESIDENT_KINDS)
    return [(label, spread_cell(xs), str(import_ir.get(label, "-")), resident(label))
            for label, xs in report.get("import_us", {}).items()]


def size_rows(report):
    return [(plat, "%d B" % built, "%d B (%.1f KiB)" % (stripped, stripped / 1024))
            for plat, label, _, built, stripped in report.get("size", []) if label == "module"]


def markdown(report, checks, quick):
    """The figures as the README shows them."""
    lines = ["Measured %s with `scripts/bench%s` on %s (%s, %d CPUs), Python %s (%s)." % (
        time.strftime("%Y-%m-%d", time.gmtime()), " --quick" if quick else "",
        platform.machine(), cpu_model(), os.cpu_count(), report["python_version"],
        report["python"]), ""]
    lines += markdown_table(("call", "ns (median, IQR)", "instructions"), call_rows(report))
    lines += markdown_table(("import", "self µs (median, IQR)", "instructions",
                             "resident KiB added"), import_rows(report))
    lines += markdown_table(("shared object", "built", "stripped"), size_rows(report))
    lines += markdown_table(("target", "measured", "limit", ""),
                            [(f, v, t, verdict(ok)) for f, v, t, ok in checks])
    return "\n".join(lines).rstrip("\n") + "\n"


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown CPU"


def paired(a, b):
    """Per-round differences a - b: rounds are adjacent in time, so drift cancels."""
    return [x - y for x, y in zip(a, b)]


def call_checks(s, have):
    """The call-time targets, each measured figure said on the way."""
    say_pure_over_floor(s)
    if not have:
        return []
    checks = [call_overhead_check(s, kind) for kind in OVERHEAD_KINDS]
    say_over_path_floor(s)
    return checks + [failing_call_check(s)]


def say_pure_over_floor(s):
    floor, pure_pos = statistics.median(s["floor/pos"]), statistics.median(s["pure/pos"])
    say("   pure over floor: positional %+.1f ns (%+.1f%%), keyword %+.1f ns" % (
        statistics.median(paired(s["pure/pos"], s["floor/pos"])), 100 * (pure_pos - floor) / floor,
        statistics.median(paired(s["pure/kw"], s["floor/kw"]))))
    say("   the host's own cost of a keyword call (floor by keyword - floor positional): %+.1f ns"
        % statistics.median(paired(s["floor/kw"], s["floor/pos"])))
    say("   the host's own cost of calling a type of its own with vectorcall, as the module's "
        "function is, instead of a built-in function: %+.1f ns positional, %+.1f ns by keyword" % (
            statistics.median(paired(s["floor_vectorcall/pos"], s["floor/pos"])),
            statistics.median(paired(s["floor_vectorcall/kw"], s["floor/kw"]))))


def call_overhead_check(s, kind):
    floor = statistics.median(s["floor/" + kind])
    lo, med, hi = quartiles(paired(s["module/" + kind], s["floor/" + kind]))
    share = med / floor
    say("   module %s over floor: %+.1f ns (IQR %+.1f..%+.1f) = %+.2f%% of the floor's %.1f ns; "
        "ratio to pure %s: %.3f" % (
            KIND_NAMES[kind], med, lo, hi, 100 * share, floor, kind,
            statistics.median(s["module/" + kind]) / statistics.median(s["pure/" + kind])))
    return TARGETS[OVERHEAD_KINDS[kind]].check(
        "call overhead over floor, %s, time" % KIND_NAMES[kind],
        "%+.1f ns = %+.2f%%" % (med, 100 * share), share)


def say_over_path_floor(s):
    path_floor = statistics.median(s["floor_path/pos"])
    over = statistics.median(paired(s["module/pos"], s["floor_path/pos"]))
    say("   floor reading os.path before each call: %.1f ns, %+.1f ns over the floor; "
        "module positional over it: %+.1f ns (%+.2f%%)" % (
            path_floor, statistics.median(paired(s["floor_path/pos"], s["floor/pos"])),
            over, 100 * over / path_floor))


def failing_call_check(s):
    module, pure = statistics.median(s["module/fail"]), statistics.median(s["pure/fail"])
    ratio = module / pure
    say("   module failing call against pure: %.3f (%.1f ns against %.1f ns)" % (ratio, module, pure))
    return TARGETS["fail_ratio"].check("failing call against pure, time", "%.3f" % ratio, ratio)


def instruction_checks(ir, have):
    """The call-instruction targets, each measured figure said on the way."""
    if not have:
        return []
    checks = [instruction_overhead_check(ir, kind) for kind in OVERHEAD_KINDS]
    path_floor = ir["floor_path/pos"]
    say("   floor reading os.path before each call: %+.1f Ir over the floor; module positional "
        "over it: %+.1f Ir (%+.2f%%)" % (path_floor - ir["floor/pos"], ir["module/pos"] - path_floor,
                                      100 * (ir["module/pos"] - path_floor) / path_floor))
    ratio = ir["module/fail"] / ir["pure/fail"]
    say("   module failing call against pure: %.3f" % ratio)
    return checks + [reference("failing call against pure, instructions", "%.3f" % ratio)]


def instruction_overhead_check(ir, kind):
    floor = ir["floor/" + kind]
    diff = ir["module/" + kind] - floor
    share = diff / floor
    say("   module %s over floor: %+.1f Ir = %+.2f%%; ratio to pure: %.3f" % (
        KIND_NAMES[kind], diff, 100 * share, ir["module/" + kind] / ir["pure/" + kind]))
    return TARGETS[OVERHEAD_KINDS[kind]].check(
        "call overhead over floor, %s, instructions" % KIND_NAMES[kind],
        "%+.1f Ir = %+.2f%%" % (diff, 100 * share), share)


# What the module's import has beyond the pure-Python module's, step by step:
# (from, to, what `to` does that `from` does not).
IMPORT_GAP = [
    ("pure", IMPORT_FLOOR, "a shared object loaded instead of cached bytecode read and run "
     "(pure also computes the path with os.path; both read the file through open)"),
    (IMPORT_FLOOR, REQUIRED_FLOOR, "the steps the module takes: creation's copies from the "
     "import spec, the body's bindings (__builtins__, sys.modules, os, version_file_path, f, __test__), "
     "the path from os.path, the with statement, the function type readied, one instance, its "
     "annotations and code object"),
    (REQUIRED_FLOOR, "module", "the module's own way of taking them, with the host symbols "
     "it binds beyond the floor's"),
]


def say_import_gap(figures, difference, unit):
    """The module's import against the pure module's, and what the difference is made of."""
    say("   module against pure: %.3f, the difference made of:" % (figures["module"] / figures["pure"]))
    for start, end, what in IMPORT_GAP:
        say("   %+9.0f %-3s %s - %s: %s" % (difference(end, start), unit, end, start, what))


def import_checks(s, have, checks, nsymbols):
    """Adds the import target and reference rows to checks; returns whether the target is met.
    nsymbols: how many host symbols the module and the required-steps floor import."""
    median = {label: statistics.median(xs) for label, xs in s.items()}
    for label in s:
        if label != IMPORT_FLOOR:
            say("   %-30s against import floor: %.3f (paired: %+.0f µs)" % (
                label, median[label] / median[IMPORT_FLOOR],
                statistics.median(paired(s[label], s[IMPORT_FLOOR]))))
    if not have:
        return True
    say("   binding the module's %d host symbols at load costs %+.0f µs (%s - %s); "
        "the required-steps floor imports %d" % (
            nsymbols["module"], statistics.median(paired(s[SYMBOLS_FLOOR], s[IMPORT_FLOOR])),
            SYMBOLS_FLOOR, IMPORT_FLOOR, nsymbols[REQUIRED_FLOOR]))
    say_import_gap(median, lambda a, b: statistics.median(paired(s[a], s[b])), "µs")

    def against(base):
        return "%.3f (%.0f / %.0f µs)" % (median["module"] / median[base], median["module"],
                                         median[base])
    target = TARGETS["import_ratio"].check("import self time against floor + required steps",
                                           against(REQUIRED_FLOOR),
                                           median["module"] / median[REQUIRED_FLOOR])
    checks += [target, reference("import self time against import floor", against(IMPORT_FLOOR)),
               reference("import self time against pure", against("pure"))]
    return target[3]


if __name__ == "__main__":
    sys.exit(main())

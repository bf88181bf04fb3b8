"""The cost of an import: -X importtime self time in fresh processes, and the
instructions of one import under callgrind, against the import floors."""
import json
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

from .callgrind import callgrind, callgrind_totals, keep_dump, print_profile
from .common import (COMMANDS, KEPT_DUMPS, VERSION_TXT, child, child_env, note_command,
                     pinned, run_child, say)
from .figures import TARGETS, fmt_spread, paired, reference
from .subjects import module_symbols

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


def import_subjects(have_module):
    """(label, module name) of each import measured."""
    return [s for s in IMPORT_SUBJECTS if have_module or s[0] not in NEEDS_MODULE]


def package_of(name):
    return name.split(".")[0]


# --------------------------------------------------------------------------
# Before measuring


def check_floor_function_type(python, root):
    """The "+ required steps" floor readies a function type with the module's
    descriptors: the same names, each of the same kind (getset, member, method, slot wrapper)."""
    module, floor = json.loads(run_child([python, child(root, "function_type.py"), str(root)]))
    missing = [d for d in module if d not in floor]
    extra = [d for d in floor if d not in module]
    if missing or extra:
        sys.exit("the import floor's function type differs from the module's (bench/floor/"
                 "import_floor.c): missing %s, extra %s" % (missing, extra))


def check_versions(python, root, subjects):
    """Every subject's import gives the same __version__: the file's first line."""
    out = run_child([python, child(root, "versions.py"), str(root), *(n for _, n in subjects)])
    first = VERSION_TXT.read_text().splitlines(True)[0]
    for (label, _), got in zip(subjects, json.loads(out)):
        if got != first:
            raise RuntimeError("%s: __version__ %r, expected %r" % (label, got, first))


# --------------------------------------------------------------------------
# Time


def import_self_us(stderr, name):
    for line in stderr.splitlines():
        if line.startswith("import time:") and line.rsplit("|", 1)[-1].strip() == name:
            return int(line.split(":", 1)[1].split("|")[0])
    raise RuntimeError("no import time for %s in:\n%s" % (name, stderr))


def measure_imports(python, root, rounds, have_module, cpu):
    subjects = import_subjects(have_module)
    check_versions(python, root, subjects)
    samples = {label: [] for label, _ in subjects}
    note_command([python, "-X", "importtime", "-c", "import NAME"], cwd=root)
    t0 = time.monotonic()
    for r in range(rounds):
        k = r % len(subjects)
        for label, name in subjects[k:] + subjects[:k]:
            proc = subprocess.run([python, "-X", "importtime", "-c", "import %s" % name],
                                  cwd=root, capture_output=True, text=True,
                                  env=child_env(), preexec_fn=pinned(cpu))
            if proc.returncode != 0:
                raise RuntimeError("import of %s failed:\n%s" % (name, proc.stderr))
            samples[label].append(import_self_us(proc.stderr, name))
    return samples, COMMANDS[-1], time.monotonic() - t0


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


def say_import_gap(figures, difference, unit):
    """The module's import against the pure module's, and what the difference is made of."""
    say("   module against pure: %.3f, the difference made of:" % (figures["module"] / figures["pure"]))
    for start, end, what in IMPORT_GAP:
        say("   %+9.0f %-3s %s - %s: %s" % (difference(end, start), unit, end, start, what))


# --------------------------------------------------------------------------
# Instructions


def start_import_callgrind(python, root, name):
    """Starts one import of `name` under callgrind; (its dump directory, the process, argv)."""
    out = Path(root) / ("import-%s" % package_of(name))
    out.mkdir()
    argv = callgrind(out / "callgrind.out") + [python, child(root, "import_instructions.py"),
                                                str(root), name]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=child_env())
    return out, proc, argv


def finish_import_callgrind(name, out, proc):
    """The kept dumps of one import under callgrind: {0: empty region, 1: the import}."""
    _, err = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError("callgrind import of %s failed:\n%s" % (name, err.decode()[-2000:]))
    return {count: keep_dump(out / ("callgrind.out.%d" % part),
                             "import-%s-%d.out" % (package_of(name), count))
            for count, part in ((0, 1), (1, 2))}


def measure_import_instructions(python, root, have_module):
    """Instructions of one import per subject, each in its own process under callgrind."""
    KEPT_DUMPS.mkdir(parents=True, exist_ok=True)
    # Instruction counts do not depend on what else runs: all at once.
    started = [(label, name, *start_import_callgrind(python, root, name))
               for label, name in import_subjects(have_module)]
    _, _, out, _, argv = started[0]
    cmd = note_command([a.replace(str(out), str(Path(root) / "import-PKG")) for a in argv[:-1]]
                       + ["PKG.version"])
    files = {label: finish_import_callgrind(name, out, proc)
             for label, name, out, proc, _ in started}
    result = {label: callgrind_totals(kept[1]) - callgrind_totals(kept[0])
              for label, kept in files.items()}
    return result, files, cmd


# --------------------------------------------------------------------------
# The part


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
        print_profile("import", ("module", files["module"], b.objects["tav"]),
                      ("required", files[REQUIRED_FLOOR], b.objects["import_floor_required"]), 1)

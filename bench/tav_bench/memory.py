"""The resident memory an import adds, split by kind of mapping, and its page faults."""
import json
import os
import statistics

from .common import child, note_command, run_child, say
from .imports import import_subjects, package_of

# The kinds of resident memory that children/resident.py reports, besides its page faults.
RESIDENT_KINDS = ("own", "host", "private")
# Pages of its own file that an object can have resident beyond its size: a
# partial page at the end of each of its few segments.
SLACK_KIB = 16


def measure_memory(python, root, rounds, have_module, objects):
    """{label: {kind: [KiB, one per process]}}; objects: {package: resolved path of its object}."""
    subjects = import_subjects(have_module)
    cmd = note_command([python, child(root, "resident.py"), "NAME", "OBJECT"], cwd=root)
    added = {label: {k: [] for k in RESIDENT_KINDS + ("faults",)} for label, _ in subjects}
    for r in range(rounds):
        for label, name in subjects:
            own = objects.get(package_of(name))
            out = run_child([python, child(root, "resident.py"), name] + ([own] if own else []), cwd=root)
            for k, v in json.loads(out).items():
                added[label][k].append(v)
    return added, cmd


def check_own_within_file(label, own_kib, path):
    """An object cannot have more of its own file resident than the file holds:
    more means mappings of other files were counted as its own."""
    if path is None:
        if own_kib:
            raise RuntimeError("%s: %d KiB counted as the own file of a subject without one"
                               % (label, own_kib))
        return
    size_kib = os.path.getsize(path) / 1024
    if own_kib > size_kib + SLACK_KIB:
        raise RuntimeError("%s: %d KiB counted as its own file, which holds %.0f KiB (%s)"
                           % (label, own_kib, size_kib, path))


def bench_memory(b):
    rounds = b.rounds(5, 15)
    added, cmd = measure_memory(b.python, b.root, rounds, b.have_module, b.objects)
    b.report["rss_kib"] = added
    say("\n== Memory an import adds: resident KiB from /proc/self/smaps after - before, "
        "median of %d processes" % rounds)
    say("   " + cmd)
    names = dict(import_subjects(b.have_module))
    for label, by_kind in added.items():
        own, host, private = (statistics.median(by_kind[k]) for k in RESIDENT_KINDS)
        check_own_within_file(label, max(by_kind["own"]), b.objects.get(package_of(names[label])))
        say("   %-30s %5.0f KiB = %4.0f its own file + %4.0f host code first touched + %4.0f private;"
            " %3.0f page faults" % (label, own + host + private, own, host, private,
                                    statistics.median(by_kind["faults"])))

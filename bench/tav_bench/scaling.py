"""Free-threaded builds: calls per second from 1, 2, 4 and 8 threads at once,
each pinned to a CPU of its own, the module beside the C floor and the pure
module in the same run."""
import json
import os
import statistics
import time

from .common import child, idle_shares, note_command, run_child, say
from .figures import fmt_spread

THREAD_COUNTS = (1, 2, 4, 8)
SUBJECT_NAMES = {"module": "module", "floor": "C floor", "pure": "ten Python lines"}


def thread_counts(cpus):
    """1, 2, 4, 8, up to as many as there are CPUs to pin to (and that many)."""
    counts = [n for n in THREAD_COUNTS if n <= len(cpus)]
    return counts if len(cpus) in counts or len(cpus) > THREAD_COUNTS[-1] else counts + [len(cpus)]


def scaling_cpus(asked):
    """The CPUs to pin the threads to, the idlest first, and their idle share
    over a short look at /proc/stat."""
    shares = idle_shares()
    order = sorted(shares, key=lambda c: (-shares[c], c))
    if asked:
        order = [c for c in asked if c in shares]
    return order[:THREAD_COUNTS[-1]], shares


def bench_scaling(b):
    if not b.host["free_threaded"]:
        say("\n== Scaling: not a free-threaded build, skipped")
        return
    cpus, shares = scaling_cpus(b.scaling_cpus)
    counts = thread_counts(cpus)
    repetitions, seconds = b.rounds((3, 0.5), (5, 1.0))
    argv = [b.python, child(b.root, "scaling.py"), str(b.root), str(repetitions), str(seconds),
            ",".join(map(str, cpus)), ",".join(map(str, counts)), "1" if b.have_module else "0"]
    cmd = note_command(argv)
    load = os.getloadavg()
    t0 = time.monotonic()
    rates = json.loads(run_child(argv))
    took = time.monotonic() - t0
    load_after = os.getloadavg()
    b.report["scaling"] = {"rates": rates, "cpus": cpus, "load": [load[0], load_after[0]],
                           "idle": {str(c): shares[c] for c in cpus}}
    say("\n== Scaling: calls per second from N threads, each pinned to its own CPU, %d "
        "interleaved repetitions of %.1f s per subject (%.0f s)" % (repetitions, seconds, took))
    say("   " + cmd)
    say("   CPUs %s, idle %s before; load average %.1f before, %.1f after" % (
        ",".join(map(str, cpus)), ", ".join("%.0f%%" % (100 * shares[c]) for c in cpus),
        load[0], load_after[0]))
    for name, by_count in rates.items():
        for n, xs in by_count.items():
            say("   %-8s %2s threads %s" % (name, n, fmt_spread([x / 1e3 for x in xs], "k calls/s", 0)))
    for row in scaling_rows(b.report["scaling"]):
        say("   " + "  ".join(row))


def scaling_rows(scaling):
    """One row a thread count: each subject's median calls/s and speed-up over
    one thread, and the module's throughput against the C floor's."""
    rates = scaling["rates"]
    med = {name: {n: statistics.median(xs) for n, xs in by_count.items()}
           for name, by_count in rates.items()}
    rows = []
    for n in med["floor"]:
        row = [n]
        for name in SUBJECT_NAMES:
            if name in med:
                row.append("%.0fk, %.2fx" % (med[name][n] / 1e3, med[name][n] / med[name]["1"]))
        if "module" in med:
            row.append("%.2f" % (med["module"][n] / med["floor"][n]))
        rows.append(row)
    return rows


def scaling_header(scaling):
    names = [SUBJECT_NAMES[n] for n in SUBJECT_NAMES if n in scaling["rates"]]
    return ["threads"] + ["%s: calls/s, speed-up" % n for n in names] + (
        ["module / C floor"] if "module" in scaling["rates"] else [])

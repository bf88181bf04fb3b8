"""The figures as text on the way, and as markdown and JSON files at the end."""
import json
import os
import platform
import statistics
import time
from pathlib import Path

from .common import BENCH, ROOT, cpu_model, say
from .figures import quartiles, verdict
from .memory import RESIDENT_KINDS
from .scaling import scaling_header, scaling_rows


def say_heading(b):
    say("tav.version benchmark%s, %s" % (" (quick)" if b.quick else "",
                                          time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())))
    say("machine: %s, %s, %d CPUs; interpreter %s (Python %s)" % (
        platform.machine(), cpu_model(), os.cpu_count(), b.python, b.host["version"]))
    say("module under test: %s" % (b.module if b.have_module
                                   else "(none: --without-module or not built)"))


def say_targets(checks):
    say("\n== Targets")
    for figure, value, target, ok in checks:
        say("   %-51s %-26s %-16s %s" % (figure, value, target, verdict(ok)))


def build_name(report):
    """3.X, or 3.Xt for a free-threaded build: each has its own results file."""
    return ".".join(report["python_version"].split(".")[:2]) + (
        "t" if report["free_threaded"] else "")


def results_file(report):
    """bench/results/3.X.md (3.Xt.md): the latest full run's figures on that build."""
    return BENCH / "results" / ("%s.md" % build_name(report))


def write_outputs(args, b):
    if args.json:
        Path(args.json).write_text(json.dumps(b.report, indent=1))
    if args.markdown:
        Path(args.markdown).write_text(markdown(b.report, b.checks, b.quick))
        say("\nmarkdown summary written to %s" % args.markdown)
    if args.results and b.skipped:
        say("\nresults not written: a run that leaves out parts (%s) is no full run"
            % ",".join(sorted(b.skipped)))
    elif args.results:
        path = results_file(b.report)
        path.parent.mkdir(exist_ok=True)
        path.write_text(results(b.report, b.checks, b.quick))
        say("\nresults written to %s" % path.relative_to(ROOT))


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


def scaling_lines(scaling):
    """The scaling table (medians), with the CPUs it ran on and the load."""
    idle = scaling["idle"]
    return ["Calls per second from N threads, each pinned to its own CPU (%s; idle %s before; "
            "load average %.1f before, %.1f after):" % (
                ",".join(map(str, scaling["cpus"])),
                ", ".join("%.0f%%" % (100 * idle[str(c)]) for c in scaling["cpus"]),
                *scaling["load"]), ""] + markdown_table(scaling_header(scaling),
                                                        scaling_rows(scaling))


def results(report, checks, quick):
    """A results file: the run's tables under a heading naming the interpreter."""
    return ("# Benchmark figures, Python %s\n\nWritten by `scripts/bench` (a full run); "
            "what each figure is: [../README.md](../README.md).\n\n%s" % (
                build_name(report), markdown(report, checks, quick)))


def markdown(report, checks, quick):
    """The figures of one run as tables."""
    lines = ["Measured %s with `scripts/bench%s` on %s (%s, %d CPUs), Python %s (%s)." % (
        time.strftime("%Y-%m-%d", time.gmtime()), " --quick" if quick else "",
        platform.machine(), cpu_model(), os.cpu_count(), report["python_version"],
        report["python"]), ""]
    lines += markdown_table(("call", "ns (median, IQR)", "instructions"), call_rows(report))
    lines += markdown_table(("import", "self µs (median, IQR)", "instructions",
                             "resident KiB added"), import_rows(report))
    lines += markdown_table(("shared object", "built", "stripped"), size_rows(report))
    if "scaling" in report:
        lines += scaling_lines(report["scaling"])
    lines += markdown_table(("target", "measured", "limit", ""),
                            [(f, v, t, verdict(ok)) for f, v, t, ok in checks])
    return "\n".join(lines).rstrip("\n") + "\n"

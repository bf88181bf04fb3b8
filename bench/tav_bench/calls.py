"""The cost of a call of get_version_path: time (interleaved rounds) and
instructions (callgrind), each against the C floor and the pure module."""
import json
import shutil
import statistics
import time
from pathlib import Path

from .callgrind import callgrind, callgrind_totals, keep_dump, numbered_dumps, print_profile
from .common import KEPT_DUMPS, child, note_command, run_child, pinned, say
from .figures import (KIND_NAMES, OVERHEAD_KINDS, TARGETS, fmt_spread, missed, paired,
                      quartiles, reference)


def measure_calls(python, root, rounds, number, have_module, cpu):
    argv = [python, child(root, "calls.py"), str(root), str(rounds), str(number),
            "1" if have_module else "0"]
    cmd = note_command(argv) + (" [pinned to CPU %d]" % cpu if cpu is not None else "")
    t0 = time.monotonic()
    out = run_child(argv, preexec_fn=pinned(cpu))
    return json.loads(out), cmd, time.monotonic() - t0


def measure_instructions(python, root, n, have_module):
    cgdir = Path(root) / "callgrind"
    cgdir.mkdir(exist_ok=True)
    argv = callgrind(cgdir / "callgrind.out") + [
        python, child(root, "call_instructions.py"), str(root), str(n), "1" if have_module else "0"]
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
        print_call_profiles(files, n, b.objects)


def print_call_profiles(files, n, objects):
    own, floor = objects["tav"], objects["call_floor"]
    for label, kind, other, other_owner in (("positional call", "pos", "floor", floor),
                                            ("keyword call", "kw", "floor", floor),
                                            ("failing call", "fail", "pure", None)):
        print_profile(label, ("module", files["module/" + kind], own),
                      (other, files["%s/%s" % (other, kind)], other_owner), n)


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

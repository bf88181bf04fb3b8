"""Running under callgrind, keeping its dumps, and reading them back into
per-function profiles."""
import glob
import os
import re
import shutil

from .common import KEPT_DUMPS, say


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
    """The subject's own functions (those of the object at path owner) with the
    host calls each makes, Ir per call."""
    _, tree = read_profile(files[n])
    own = []
    for (func, ob), callees in tree.items():
        if ob == owner:
            self_ir = callees.get((None, "self"), 0)
            calls = {k: v for k, v in callees.items() if k != (None, "self")}
            own.append((self_ir + sum(calls.values()), self_ir, func, calls))
    say("  %s: its own functions (Ir per call: inclusive, self) and the calls each makes" % label)
    for total, self_ir, func, calls in sorted(own, key=lambda t: -t[0]):
        say("    %9.1f %7.1f  %s" % (total / n, self_ir / n, func))
        for callee, cost in sorted(calls.items(), key=lambda kv: -kv[1]):
            if cost / n >= 0.5:
                say("    %17s %9.1f  -> %s" % ("", cost / n, callee))


def print_profile(label, a_side, b_side, n, top=20):
    """Per-function self cost of subject a against subject b. Each side is
    (name, {count: dump}, path of the subject's own object or None)."""
    (name_a, files_a, owner_a), (name_b, files_b, owner_b) = a_side, b_side
    say("\n-- profile, %s: %s against %s (callgrind, per-function self cost)" %
        (label, name_a, name_b))
    self_of = lambda files, count: read_profile(files[count])[0]
    a = per_call(self_of(files_a, n), self_of(files_a, 0), n)
    b = per_call(self_of(files_b, n), self_of(files_b, 0), n)
    say_self_costs(a, b, name_a, name_b, n, top)
    print_tree(files_a, n, owner_a, name_a)
    if owner_b:
        print_tree(files_b, n, owner_b, name_b)


def say_self_costs(a, b, name_a, name_b, n, top):
    """The functions whose self cost differs most, then the totals by object."""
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

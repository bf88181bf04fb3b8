"""Medians and spreads, and the targets the figures are judged against."""
import statistics


class Target:
    """A limit on a figure, and how the target table shows it."""

    def __init__(self, limit, shown):
        self.limit, self.shown = limit, shown

    def check(self, figure, value_text, value):
        return (figure, value_text, self.shown, value <= self.limit)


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


def missed(checks):
    """Whether a target among checks is missed (reference rows have no target to miss)."""
    return any(ok is False for _, _, _, ok in checks)


def reference(figure, value_text):
    """A row of the target table with no limit."""
    return (figure, value_text, "(for reference)", None)


def verdict(ok):
    return "-" if ok is None else "ok" if ok else "MISSED"


def quartiles(xs):
    xs = sorted(xs)
    if len(xs) < 4:
        return xs[0], statistics.median(xs), xs[-1]
    q = statistics.quantiles(xs, n=4, method="inclusive")
    return q[0], q[1], q[2]


def fmt_spread(xs, unit="ns", digits=1):
    lo, med, hi = quartiles(xs)
    return "%.*f %s (IQR %.*f..%.*f)" % (digits, med, unit, digits, lo, digits, hi)


def paired(a, b):
    """Per-round differences a - b: rounds are adjacent in time, so drift cancels."""
    return [x - y for x, y in zip(a, b)]

"""The one rule by which the reliability legs decide whether a path leaves
something behind: in a reference total, a count of allocated blocks or one
object's reference count, on every host, in both directions.

A fault changes a count on every run of its path: a leak by at least one
reference (or block) per run, a release too many by at least minus one.  The
hosts change the counts on their own as well, though far less and not on
every run, so the rule is that a round of N runs (after a warm-up) leaves
something behind when it moved the count by N/2 or more, up or down.

What the hosts do on their own (the debug legs, 3.11, 3.13 and 3.14 amd64,
FILL_IN):
- 3.11 keeps exact totals on most rounds, but now and then a host cache lets
  go of something inside a round: the reference total of 500 failed imports
  once fell by 2.
- From 3.12 the totals drift: about 2 references per 1,000 calls of
  get_version_path's body written in Python, and 6 to 51 per 1,000 failed
  imports of a pure-Python module.
- Blocks settle for longer: the host's type attribute cache fills with copies
  of names (faults.TYPE_CACHE_SLOTS), pickle's tables grow by some dozens,
  up to about a third of a block per run in a first round of faulted imports.
None of these depend on time, so a busy machine changes nothing.
"""


# The fewest runs a round may have: the hosts' own changes come a few at a
# time whatever the round's length (2 in rounds of 3 failed imports), which
# would reach half a one per run in rounds shorter than this.
MIN_RUNS = 20


def left_behind(change, runs):
    """Whether a round of `runs` runs that moved a count by `change` left
    something behind (or released something it did not own)."""
    assert runs >= MIN_RUNS, "rounds of %d runs are too short to tell" % runs
    return 2 * abs(change) >= runs


def last_round_left(changes, runs_per_round):
    """left_behind for the last of some rounds, given each round's count as
    its change since the warm-up: earlier rounds may still settle a cache."""
    last = changes[-1] - (changes[-2] if len(changes) > 1 else 0)
    return left_behind(last, runs_per_round)

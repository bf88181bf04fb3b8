"""The one rule by which the leak checks (tests/test_references.py and the
reliability legs) decide whether a path leaves something behind: in a
reference total, a count of allocated blocks or one object's reference count,
on every host, in both directions.

A fault changes a count at every run that reaches it: a leak by at least
one reference (or block) per run, a release too many by at least minus one.
(A run is one call, one import attempt, or, under injected allocation
failure, one sweep of a path's fault points.)  The hosts change the counts on
their own as well, though far less and not on every run, so a round of N runs
(after a warm-up) leaves something behind when it moved the count by N/2 or
more, up or down.

What the hosts do on their own, measured with the debug interpreters (3.11,
3.13, 3.14 amd64; 50 runs of every import kind, some 4,300 rounds per host;
10 of every call path, 8 of every faulted path, 3 of the faulted import
batch; some of them on a machine loaded to twice its cores):
- 3.11 keeps exact reference totals on nearly every round, but a host cache
  now and then lets go of something: three times in 4,300 rounds, a round
  of 500 failed imports moved the total by -2.
- From 3.12 the totals drift: at most 0.28 references per failed import in a
  round (0.15 in a last round, 0.01 on average), 0.003 per call.
- Blocks settle for longer: the host's type attribute cache fills with copies
  of names (counts.TYPE_CACHE_SLOTS), by at most 0.28 blocks per failed import
  in a round, up to 0.95 per call in the first round of pickle's round trip;
  under faults single rounds move by up to 3.5 per attempt, up or down,
  before they settle, which is why those checks run rounds until one does.
- The free-threaded 3.13t debug build's totals moved by 4, 6, then 13
  references (and -17, 6, 13 blocks) in rounds of 20 failed imports of a
  32 MB version file, on a fresh 2-core machine: so the import checks run
  rounds until one settles too.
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


# Runs fill some of the host's caches (failed ones above all), and these settle: above all its
# type attribute cache (4096 slots in 3.11), which keeps the name of the last
# look-up in each slot, the slot chosen by the name object's address.  The
# host's C code makes a new string for some names at every look-up (the import spec's
# "name" and "origin" in _imp.create_dynamic, "incrementaldecoder" in open());
# under faults the heap's layout varies from one run to the next, these strings
# land at ever other addresses, and the cache fills with copies: blocks without
# references, for some hundreds of runs (type_cache_settling.py shows it on the
# import body in Python).  So the leak checks run rounds until the growth stops.
TYPE_CACHE_SLOTS = 4096


def max_rounds(runs):
    """Rounds of `runs` runs after which growth of half a block per run can no
    longer be the type cache's: it holds TYPE_CACHE_SLOTS names at most."""
    return 2 * TYPE_CACHE_SLOTS // runs + 1

"""Shows, on the import body in Python, the growth under faults that settles.

    python3.11-dbg tests/reliability/type_cache_settling.py

bench/pure/tav_pure/version.py, the module's body in Python, runs again and
again with every allocation from the N-th on failing (as the batch check in
test_alloc_failure.py does with the module), for every fault point N.  At the
points whose failed attempts get as far as open() setting up its decoder, each
round of attempts leaves blocks but no references, fewer round by round: the
type attribute cache holds them.  The cache keeps the name of the last look-up
in each of its 4096 slots, the slot chosen by the name object's address, and
the host's C code makes a new string for some names at every look-up
("incrementaldecoder" when open() sets up its decoder); under faults these land
at ever other addresses.  With the cache emptied before each count, nothing is
left.  Plain open(...).close() without a fault shows the same, less of it.
"""
import array
import builtins
import functools
import gc
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
# faults.py's helpers (the table of call cases, the vocabulary) are the suite's.
sys.path.insert(1, os.path.dirname(HERE))

import faults  # noqa: E402

BODY = os.path.join(HERE, "..", "..", "bench", "pure", "tav_pure", "version.py")
SETTLE, ROUNDS, REPEAT = 5, 4, 100
# The names the body binds, in order.
NAMES = ["os", "get_version_path", "version_file_path", "f"]
# Counts go into an array made beforehand: keeping them allocates nothing.
marks = array.array("q", bytes(8 * 2 * (ROUNDS + 1)))


def body_code(path):
    """The body, arming the fault from its own frame (see faults.py) on line 1."""
    with open(BODY) as fh:
        return compile("__arm__(); " + fh.read(), path, "exec")


def attempt(code, path, n):
    """The body run with allocations failing from the n-th on: its globals."""
    namespace = {"__name__": "tav_pure.version", "__file__": path, "__builtins__": builtins,
                 "__arm__": functools.partial(faults.arm_pending, 1)}
    try:
        faults.armed(functools.partial(exec, code), namespace, n, 0)
    except MemoryError:
        pass
    return namespace


def rounds(run, empty_cache):
    """Runs ROUNDS rounds of run(); [references, blocks] left by each."""
    for r in range(ROUNDS + 1):
        if r:
            run()
        gc.collect()
        if empty_cache:
            sys._clear_type_cache()
        marks[2 * r], marks[2 * r + 1] = sys.gettotalrefcount(), sys.getallocatedblocks()
    return [[marks[2 * r + 2] - marks[2 * r], marks[2 * r + 3] - marks[2 * r + 1]]
            for r in range(ROUNDS)]


def show(title, run):
    kept, emptied = rounds(run, False), rounds(run, True)
    print("%-28s blocks %-22s references %-16s | cache emptied: blocks %-16s references %s"
          % (title, [b for r, b in kept], [r for r, b in kept],
             [b for r, b in emptied], [r for r, b in emptied]))


def main():
    if not hasattr(sys, "gettotalrefcount"):
        sys.exit("needs the debug interpreter (python3.11-dbg)")
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "version.py")
        version_file = os.path.join(root, "_version.txt")
        with open(version_file, "w") as fh:
            fh.write("7.8.9\n")
        code = body_code(path)
        print("Left by each round of %d failed attempts, at each fault point of the body"
              " (and the last name it bound):" % REPEAT)
        n = 0
        while True:
            bound = attempt(code, path, n)
            if "__version__" in bound:
                break
            for _ in range(SETTLE):
                attempt(code, path, n)

            def failed_attempts():
                for _ in range(REPEAT):
                    attempt(code, path, n)

            last = [name for name in NAMES if name in bound][-1:]
            show("%3d %s" % (n, last[0] if last else "-"), failed_attempts)
            n += 1

        def opens():
            for _ in range(REPEAT):
                open(version_file).close()

        show("open().close(), no fault", opens)


if __name__ == "__main__":
    main()

"""Runs every call case under callgrind, collecting only inside
call_floor.collect(): for each case one dump of no calls, then one of N calls;
prints the [case, count] of each dump in order as JSON.

    call_instructions.py ROOT N HAVE_MODULE(0/1)
"""
import itertools
import json
import sys
import time

from call_subjects import Subjects


def main(root, n, have_module):
    subjects = Subjects(root, have_module)
    regions = []
    for name, kind, t in subjects.call_cases():
        inner = t.inner
        inner(itertools.repeat(None, 200), time.perf_counter)  # warm up
        # Each collect() is one callgrind dump: first no calls, then n calls.
        for count in (0, n):
            subjects.floor.collect(lambda: inner(itertools.repeat(None, count), time.perf_counter))
            regions.append(["%s/%s" % (name, kind), count])
    print(json.dumps(regions))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1")

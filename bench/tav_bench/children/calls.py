"""Times every call case: interleaved rounds of short batches, the order rotated
each round; prints {case: [ns per call, one per round]} as JSON.

    calls.py ROOT ROUNDS NUMBER HAVE_MODULE(0/1)
"""
import gc
import json
import sys

from call_subjects import ARG, Subjects


def main(root, rounds, number, have_module):
    subjects = Subjects(root, have_module)
    expected = subjects.pure.get_version_path(ARG)
    for name, f in subjects.functions.items():
        assert f(ARG) == expected, (name, f(ARG), expected)
    cases = list(subjects.call_cases())
    for name, kind, t in cases:
        t.timeit(max(number // 10, 100))  # warm the specialising interpreter and caches
    samples = {"%s/%s" % (name, kind): [] for name, kind, _ in cases}
    gc.disable()
    for r in range(rounds):
        k = r % len(cases)
        for name, kind, t in cases[k:] + cases[:k]:
            samples["%s/%s" % (name, kind)].append(t.timeit(number) / number * 1e9)
    print(json.dumps(samples))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1")

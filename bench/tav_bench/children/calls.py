# Times every call case: interleaved rounds of short batches, the order rotated
# each round; prints {case: [ns per call, one per round]} as JSON.
#     calls.py ROOT ROUNDS NUMBER HAVE_MODULE(0/1)
import gc, json, sys, sysconfig
from call_subjects import call_cases, p, pure, subjects
# A free-threaded host turns the GIL back on for an extension that does not say
# it runs without: the figures would then be the GIL's.
if sysconfig.get_config_var("Py_GIL_DISABLED") and sys._is_gil_enabled():
    sys.exit("the GIL is on after loading the subjects")
rounds, number = int(sys.argv[2]), int(sys.argv[3])
expected = pure.get_version_path(p)
for name, f in subjects.items():
    assert f(p) == expected, (name, f(p), expected)
cases = list(call_cases())
for name, kind, t in cases:
    t.timeit(max(number // 10, 100))  # warm the specialising interpreter and caches
samples = {"%s/%s" % (name, kind): [] for name, kind, _ in cases}
gc.disable()
for r in range(rounds):
    k = r % len(cases)
    for name, kind, t in cases[k:] + cases[:k]:
        samples["%s/%s" % (name, kind)].append(t.timeit(number) / number * 1e9)
print(json.dumps(samples))

# Runs every call case under callgrind, collecting only inside
# call_floor.collect(): for each case one dump of no calls, then one of N
# calls; prints the [case, count] of each dump in order as JSON.
#     call_instructions.py ROOT N HAVE_MODULE(0/1)
import itertools, json, sys, time
from call_subjects import call_cases, floor
n = int(sys.argv[2])
regions = []
for name, kind, t in call_cases():
    inner = t.inner
    inner(itertools.repeat(None, 200), time.perf_counter)  # warm up
    # Each collect() is one callgrind dump: first no calls, then n calls.
    for count in (0, n):
        floor.collect(lambda: inner(itertools.repeat(None, count), time.perf_counter))
        regions.append(["%s/%s" % (name, kind), count])
print(json.dumps(regions))

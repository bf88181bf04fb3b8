# Calls per second of get_version_path from 1, 2, 4 ... threads at once, each
# thread pinned to a CPU of its own, every subject in each repetition, the
# order rotated; prints {subject: {threads: [calls/s, one per repetition]}}.
#     scaling.py ROOT REPETITIONS SECONDS CPU,CPU,... THREADS,THREADS,... HAVE_MODULE(0/1)
import importlib, json, os, sys, threading, time
root, repetitions, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
cpus = [int(c) for c in sys.argv[4].split(",")]
thread_counts = [int(n) for n in sys.argv[5].split(",")]
sys.path.insert(0, root)
# Loaded one at a time: each must leave the GIL off (an extension that does
# not declare Py_mod_gil turns it back on for the whole process).
loads = [("floor", "call_floor"), ("pure", "tav_pure.version")]
if sys.argv[6] == "1":
    loads.insert(0, ("module", "tav.version"))
subjects = {}
for name, module in loads:
    subjects[name] = importlib.import_module(module).get_version_path
    if sys._is_gil_enabled():
        sys.exit("the GIL is on after loading %s (%s)" % (name, module))
p = "/usr/lib/python3/dist-packages/tav/__init__.py"
expected = subjects["pure"](p)
for name, f in subjects.items():
    assert f(p) == expected, (name, f(p), expected)
BATCH = 200  # calls between two looks at the clock


def caller(f, cpu, start, deadline, counts, i):
    os.sched_setaffinity(0, {cpu})  # this thread only
    # The thread's own argument, as each caller has its own: one str shared by
    # all threads (not immortal) would make every call write its reference
    # count from every thread, and measure that instead.
    q = "".join(list(p))
    start.wait()
    n = 0
    while time.perf_counter() < deadline[0]:
        for _ in range(BATCH):
            f(q)
        n += BATCH
    counts[i] = (n, time.perf_counter())


def calls_per_second(f, threads):
    """All threads call f in a loop until a common deadline; total calls over the
    time from the common start to the last thread's end."""
    start = threading.Barrier(threads + 1)
    deadline, counts = [float("inf")], [None] * threads  # the deadline: set at the start
    workers = [threading.Thread(target=caller, args=(f, cpus[i], start, deadline, counts, i))
               for i in range(threads)]
    for w in workers:
        w.start()
    start.wait()
    t0 = time.perf_counter()
    deadline[0] = t0 + seconds
    for w in workers:
        w.join()
    return sum(n for n, _ in counts) / (max(t for _, t in counts) - t0)


for f in subjects.values():  # warm the specialising interpreter and caches
    calls_per_second(f, 1)
names = list(subjects)
rates = {name: {str(n): [] for n in thread_counts} for name in names}
for r in range(repetitions):
    for n in thread_counts:
        k = (r + n) % len(names)
        for name in names[k:] + names[:k]:
            rates[name][str(n)].append(calls_per_second(subjects[name], n))
if sys._is_gil_enabled():
    sys.exit("the GIL came on while measuring")
print(json.dumps(rates))

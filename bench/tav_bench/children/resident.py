# The resident memory and page faults that one import adds, as JSON: KiB of
# the imported object's own file, of other files (host code this import touches
# first) and of private memory, from /proc/self/smaps after - before.
#     resident.py NAME [OBJECT]     (a copy in the laid-out root, run from there)
# OBJECT is the resolved path of the module's shared object: only mappings of
# exactly that file count as its own (a folder name in the path says nothing).
# Module-level code and comments, no docstring: what this process allocates
# before the import moves the private figure by a page.
import json, resource, sys
name = sys.argv[1]
own_path = sys.argv[2] if len(sys.argv) > 2 else None
pkg = name.split(".")[0]
def resident():
    kinds = {"own": 0, "host": 0, "private": 0}
    kind = None
    with open("/proc/self/smaps") as f:
        for line in f:
            parts = line.split()
            if not parts[0].endswith(":"):   # a mapping's header line
                path = parts[5] if len(parts) > 5 else ""
                kind = ("own" if path == own_path else
                        "host" if path.startswith("/") else "private")
            elif parts[0] == "Rss:":
                kinds[kind] += int(parts[1])
    kinds["faults"] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    return kinds
__import__(pkg)   # the package itself is not what is measured
resident()
before = resident()
__import__(name)
after = resident()
print(json.dumps({k: after[k] - before[k] for k in before}))

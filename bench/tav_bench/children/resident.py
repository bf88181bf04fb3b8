"""The resident memory and page faults that one import adds, as JSON: KiB of
the imported object's own file, of other files (host code this import touches
first) and of private memory, from /proc/self/smaps after - before.

    (cd ROOT && resident.py NAME [OBJECT])

OBJECT is the resolved path of the module's shared object: only mappings of
exactly that file count as its own (a folder name in the path says nothing).
"""
import json
import os
import resource
import sys


def resident(own_path):
    kinds = {"own": 0, "host": 0, "private": 0}
    kind = None
    with open("/proc/self/smaps") as f:
        for line in f:
            parts = line.split(None, 5)
            if not parts[0].endswith(":"):   # a mapping's header line
                path = parts[5].rstrip("\n") if len(parts) > 5 else ""
                kind = ("own" if path == own_path else
                        "host" if path.startswith("/") else "private")
            elif parts[0] == "Rss:":
                kinds[kind] += int(parts[1])
    kinds["faults"] = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    return kinds


def main(name, own_path):
    __import__(name.split(".")[0])   # the package itself is not what is measured
    resident(own_path)
    before = resident(own_path)
    __import__(name)
    after = resident(own_path)
    print(json.dumps({k: after[k] - before[k] for k in before}))


if __name__ == "__main__":
    sys.path[0] = os.getcwd()  # the laid-out root, where the subjects are, in place of this folder
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)

# One import under callgrind: dump 1 an empty region, dump 2 the import of NAME.
#     import_instructions.py ROOT NAME
# Comments, not a docstring: a docstring moves what the import allocates, and
# so its count, by hundreds of instructions (the type caches key on addresses).
import sys
root, name = sys.argv[1], sys.argv[2]
sys.path.insert(0, root)
import call_floor as floor
__import__(name.split(".")[0])   # the package itself is not what is measured
floor.collect(lambda: None)                # dump 1: the empty region
floor.collect(lambda: __import__(name))    # dump 2: the import

"""One import under callgrind: dump 1 an empty region, dump 2 the import of
NAME (its package imported before, since the package is not what is measured).

    import_instructions.py ROOT NAME
"""
import sys

root, name = sys.argv[1], sys.argv[2]
sys.path.insert(0, root)
import call_floor as floor  # noqa: E402

__import__(name.split(".")[0])
floor.collect(lambda: None)
floor.collect(lambda: __import__(name))

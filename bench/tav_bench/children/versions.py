"""The __version__ of each named module, imported from ROOT, as JSON.

    versions.py ROOT NAME...
"""
import importlib
import json
import sys

sys.path.insert(0, sys.argv[1])
print(json.dumps([importlib.import_module(n).__version__ for n in sys.argv[2:]]))

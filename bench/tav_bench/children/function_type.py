"""The descriptors of the module's function type and of the required-steps
floor's, as JSON: [[name, kind], ...] each.

    function_type.py ROOT
"""
import json
import sys

sys.path.insert(0, sys.argv[1])
import tav.version as module  # noqa: E402
import import_floor_required.version as floor  # noqa: E402


def descriptors(f):
    return sorted([name, type(value).__name__] for name, value in vars(type(f)).items())


print(json.dumps([descriptors(module.get_version_path), descriptors(floor.get_version_path)]))

"""The child's side of scenario.run: calls the scenario named on the command
line with the JSON parameters after it, and reports what it returns.

It imports nothing beyond what the host has loaded at start-up and json, so
that a scenario sees the import system as a user's program does.
"""
import json
import sys

# What starts each line that emit() writes (scenario.MARKER).
MARKER = "@@TAV@@"


def emit(obj):
    """Reports obj to the parent as one JSON line; the last one is the result."""
    sys.stdout.write("\n" + MARKER + json.dumps(obj) + "\n")
    sys.stdout.flush()


def main():
    name, params = sys.argv[1], json.loads(sys.argv[2])
    module, _, function = name.rpartition(".")
    __import__(module)
    result = getattr(sys.modules[module], function)(**params)
    if result is not None:
        emit(result)

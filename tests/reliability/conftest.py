"""The reliability legs need builds and interpreters of their own (the debug
interpreter, the sanitizer runtime), so their scripts choose which of these
files run by listing legs in TAV_LEGS; a plain run of the suite skips them."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

LEGS = {
    "test_refcount_calls.py": "refcount",
    "test_refcount_imports.py": "refcount",
    "test_hostile_input.py": "hostile",
    "test_alloc_failure.py": "nomemory",
    "test_concurrent_calls.py": "threads",
    "test_stress.py": "stress",
    "test_sanitizer_canary.py": "asan",
}
_chosen = set(filter(None, os.environ.get("TAV_LEGS", "").split(",")))
collect_ignore = [name for name, leg in LEGS.items() if leg not in _chosen]

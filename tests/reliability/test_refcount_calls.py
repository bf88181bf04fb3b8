"""The reference leg's run of tests/test_references.py: every call and failure
path driven many times in one debug interpreter, in longer rounds, where the
reference total comes back to where it was as well."""
import pytest

import legs
from test_references import ROUNDS, results, test_path_releases_what_it_took  # noqa: F401


@pytest.fixture(scope="module")
def rounds():
    legs.require_debug_interpreter()
    return ROUNDS["reference leg"]

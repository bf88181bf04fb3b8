import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

import scenario  # noqa: E402


def pytest_configure(config):
    if not scenario.MODULE or not os.path.exists(scenario.MODULE):
        raise pytest.UsageError(
            "TAV_MODULE must name the built shared object (scripts/test-native sets it)")


@pytest.fixture
def run():
    """scenario.run_code (TRANSITIONAL): a script in a fresh interpreter with its own package dir."""
    return scenario.run_code

"""The memory-error leg itself: interpreters that the scenarios start run
under the sanitizers, and a leak of memory from the interpreter's allocator
(which is where the module's own allocations come from) is reported, not
suppressed.  Runs only in that leg, where the runtimes are preloaded."""
import os

import pytest

import scenario

@pytest.fixture
def sanitized():
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        pytest.fail("the sanitizer runtimes are not preloaded (run scripts/test-asan)")


def test_leak_is_reported(sanitized, tmp_path):
    # The leg's own options, with the reports written here instead.
    options = [o for o in os.environ["ASAN_OPTIONS"].split(":") if not o.startswith("log_path=")]
    env = {"ASAN_OPTIONS": ":".join(options + ["log_path=%s/canary" % tmp_path])}
    assert scenario.run("sanitizer_canary_cases.leak", env=env) == "leaked"
    reports = [p.read_text() for p in tmp_path.iterdir()]
    assert len(reports) == 1
    assert "LeakSanitizer: detected memory leaks" in reports[0]
    assert "Direct leak of 24 byte(s) in 1 object(s)" in reports[0]

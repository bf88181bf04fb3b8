"""Bad input at import: what the version file or the import spec holds.  Each case
runs in a fresh interpreter: the exception and the module's traceback entries,
which globals the abandoned module had bound, and that the memory the attempt
took is given back (traced by tracemalloc) before a repaired retry succeeds."""
import os

import pytest

import scenario
import vocabulary as V

MB = 1024 * 1024
HUGE = 40 * MB

def dangling(pkg):
    os.symlink(pkg / "_gone.txt", pkg / "_version.txt")


def directory(pkg):
    os.mkdir(pkg / "_version.txt")


FAILURES = [
    # name, version text, setup, how, origin (a literal's text), outcome, bound, f closed
    ("undecodable", b"1.0\xff\n", None, "import", "None",
     ["UnicodeDecodeError", "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte",
      V.IN_READLINE], ["f", "version_file_path"], True),
    ("directory", None, directory, "import", "None",
     ["IsADirectoryError", "[Errno 21] Is a directory: '{file}'", V.AT_WITH],
     ["version_file_path"], None),
    ("dangling symlink", None, dangling, "import", "None",
     ["FileNotFoundError", "[Errno 2] No such file or directory: '{file}'", V.AT_WITH],
     ["version_file_path"], None),
    ("huge undecodable first line", b"7" * HUGE + b"\xff\n", None, "import", "None",
     ["UnicodeDecodeError", None, V.IN_READLINE], ["f", "version_file_path"], True),
    ("__file__ None", "1.0\n", None, "spec", "None",
     ["TypeError", V.type_message("NoneType"), V.AT_VERSION_PATH], [], None),
    ("__file__ int", "1.0\n", None, "spec", "42",
     ["TypeError", V.type_message("int"), V.AT_VERSION_PATH], [], None),
    ("__file__ bytes", "1.0\n", None, "spec", "b'x'",
     ["TypeError", V.type_message("bytes"), V.AT_VERSION_PATH], [], None),
]


def run_case(version_text, setup, how, origin):
    return scenario.run("hostile_input_cases.attempt", how=how, origin=origin,
                        version_text=version_text, setup=setup, env={"PYTHONUTF8": "1"},
                        timeout=300)


@pytest.mark.parametrize("name,text,setup,how,origin,outcome,bound,closed", FAILURES,
                         ids=[f[0] for f in FAILURES])
def test_failed_import(name, text, setup, how, origin, outcome, bound, closed):
    got = run_case(text, setup, how, origin)
    kind, message, entries = got["outcome"]
    file_message = outcome[1] and outcome[1].split("'{file}'")[0]
    assert kind == outcome[0] and entries == outcome[2]
    if outcome[1] is None:
        assert message.startswith("'utf-8' codec can't decode byte 0xff in position ")
    elif "{file}" in outcome[1]:
        assert message.startswith(file_message) and message.endswith("tav/_version.txt'")
    else:
        assert message == outcome[1]
    assert got["bound"] == bound
    assert got["f_closed"] is closed
    assert got["path_is_version_file"] is ("version_file_path" in bound)
    # Whatever the attempt read or built is given back: well under the file's size.
    assert got["kept"] < MB
    assert got["retry"] is True


@pytest.mark.parametrize("text,length,tail", [
    (b"7" * HUGE + b"\nsecond line\n", HUGE + 1, "7777777\n"),
    (b"7" * HUGE, HUGE, "77777777"),
    (b"8" * HUGE + b"\r\n", HUGE + 1, "8888888\n"),
], ids=["terminated", "unterminated", "crlf"])
def test_huge_first_line(text, length, tail):
    got = run_case(text, None, "import", "None")
    assert got["outcome"] == "ok"
    assert (got["version_length"], got["version_tail"]) == (length, tail)
    # __version__ itself stays (one byte per character); no second copy does.
    assert length <= got["kept"] < length + 4 * MB

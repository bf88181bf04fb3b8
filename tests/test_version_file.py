"""Reading _version.txt at import: __version__, version_file_path and f, the
failures of each line, and the with statement's protocol against a replaced
builtins.open.

Every case is one import, so each runs in its own interpreter process; the
processes of the selected tests are started together, once per module.
"""
import hashlib
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

import scenario
from vocabulary import (AT_VERSION_PATH, AT_WITH, IN_BINDING_F, IN_READLINE, LINE_READLINE,
                        LINE_WITH, NO_FILE, WITH_LABEL, entry, raised, traceback_entry,
                        type_message)


# Each case: the scenario of tests/version_file_cases.py that it runs, and
# scenario.run's keyword arguments (the scenario's parameters among them).
CASES = {}


def case(name, scenario_name, **kwargs):
    CASES[name] = (scenario_name, kwargs)
    return name


def run_case(name):
    scenario_name, kwargs = CASES[name]
    proc = scenario.run("version_file_cases." + scenario_name, expect_json=False, **kwargs)
    # A crash would lose the report or the exit status: both must be sound.
    if proc.returncode != 0:
        raise AssertionError("case %s: exit %s\nstdout:\n%s\nstderr:\n%s"
                             % (name, proc.returncode, proc.stdout[-4000:], proc.stderr[-4000:]))
    return scenario.last_emitted(proc)


@pytest.fixture(scope="module")
def outcome(request):
    """Runs the cases of the selected tests of this module side by side, and
    gives each test its case's report (or the case's failure)."""
    wanted = set()
    for item in request.session.items:
        module = getattr(item, "module", None)
        if getattr(module, "__name__", None) == __name__ and hasattr(item, "callspec"):
            name = item.callspec.params.get("case")
            if name in CASES:
                wanted.add(name)
    pool = ThreadPoolExecutor(max_workers=min(16, os.cpu_count() or 2))
    futures = {name: pool.submit(run_case, name) for name in sorted(wanted)}
    yield lambda name: (futures.get(name) or pool.submit(run_case, name)).result()
    pool.shutdown()


def digest(text):
    return {"type": "str", "len": len(text),
            "sha": hashlib.sha256(text.encode()).hexdigest(),
            "text": text if len(text) <= 200 else None}


# --- the version-file table ------------------------------------------------


LONG = "9" * (3 * 1024 * 1024 + 7)

VERSION_TABLE = [
    ("later_lines", "1.2.3\nmore\nlines", "1.2.3\n", {}),
    ("no_terminator", "1.2.3", "1.2.3", {}),
    ("crlf", b"1.2.3\r\nmore\r\n", "1.2.3\n", {}),
    ("lone_cr", b"1.2.3\rmore\r", "1.2.3\n", {}),
    ("lone_cr_at_end", b"1.2.3\r", "1.2.3\n", {}),
    ("empty", b"", "", {}),
    ("leading_lf", b"\n1.2.3\n", "\n", {}),
    ("leading_crlf", b"\r\n1.2.3\n", "\n", {}),
    ("nothing_stripped", b" v 1.2.3 \t\n", " v 1.2.3 \t\n", {}),
    ("non_ascii", "1.2.3-\u00e9\u4e00\nx", "1.2.3-\u00e9\u4e00\n", {"env": {"PYTHONUTF8": "1"}}),
    ("megabytes", LONG + "\nnext line\n", LONG + "\n", {}),
    ("megabytes_no_terminator", LONG, LONG, {}),
]


@pytest.mark.parametrize(
    "case, expected",
    [(case("table_" + name, "read", version_text=data, **kw), expected)
     for name, data, expected, kw in VERSION_TABLE],
    ids=[row[0] for row in VERSION_TABLE])
def test_version_is_first_line_as_read(outcome, case, expected):
    r = outcome(case)
    assert r["exc"] is None
    assert r["version"] == digest(expected)


# --- after a successful import ---------------------------------------------

@pytest.mark.parametrize("case", [
    case("after_import", "after_import", version_text="4.5.6\nx\n")])
def test_path_and_closed_file_stay_bound(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert r["file_has_dotdot"]
    assert r["vfp"] == r["expected_vfp"]
    assert r["vfp_is_str"] and r["same_dir_as_module"]
    assert (r["f_type"], r["f_is_textio"]) == ("TextIOWrapper", True)
    assert r["f_closed"] is True
    assert r["f_name"] == r["vfp"]
    assert r["f_mode"] == "r"
    # Opened once, at the normalised path.
    assert r["opens"] == [r["vfp"]]
    assert r["version"] == "4.5.6\n"


# --- the file cannot be opened ---------------------------------------------

def _directory_in_place(pkg):
    (pkg / "_version.txt").mkdir()


@pytest.mark.parametrize("case, exc_type", [
    (case("missing_file", "open_fails", version_text=None), "FileNotFoundError"),
    (case("directory", "open_fails", version_text=None, setup=_directory_in_place),
     "IsADirectoryError"),
], ids=["missing", "directory"])
def test_unopenable_file_fails_at_the_with_statement(outcome, case, exc_type):
    r = outcome(case)
    assert r["exc"]["type"] == exc_type
    assert r["exc"]["entries"] == AT_WITH
    # The path was bound before the open failed; nothing after it.
    assert r["bound"] == ["version_file_path"]
    assert r["vfp"].endswith(os.sep + "_version.txt")
    assert r["exc_filename"] == r["vfp"]


# The normaliser's None is bound as the path and handed to open unchanged.
@pytest.mark.parametrize("case", [case("path_none", "path_none")])
def test_path_of_none_is_handed_to_open(outcome, case):
    r = outcome(case)
    assert r["exc"]["type"] == "TypeError"
    assert r["exc"]["entries"] == AT_WITH
    assert r["bound"] == ["version_file_path"]
    assert r["vfp_is_none"]


# --- no usable __file__ -----------------------------------------------------

# The import system loads an extension only from a file location, so here the
# module is created and executed from its definition by hand, with an origin
# of None (or none at all) for __file__.
@pytest.mark.parametrize("case, file_repr, exc_type, message", [
    (case("file_none", "by_hand", with_origin=True), "None", "TypeError",
     type_message("NoneType")),
    (case("file_absent", "by_hand", with_origin=False), "'<absent>'", "NameError",
     NO_FILE),
], ids=["none", "absent"])
def test_unusable_file_fails_at_the_version_path_without_file_access(outcome, case, file_repr,
                                                            exc_type, message):
    r = outcome(case)
    assert r["file"] == file_repr
    assert (r["exc"]["type"], r["exc"]["message"]) == (exc_type, message)
    assert r["exc"]["entries"] == AT_VERSION_PATH
    assert r["bound"] == []
    assert r["opened"] == [] and r["version_opens"] == []
    # The entry made before the body ran outlives the failed initialisation.
    assert r["still_registered"]


# --- the host cannot decode the file ---------------------------------------

@pytest.mark.parametrize("case", [
    case("undecodable_env", "undecodable", version_text=b"1.2.3\xff\n",
         env={"PYTHONUTF8": "1"}),
    case("undecodable_flag", "undecodable", version_text=b"\xc3(\n", args=["-X", "utf8"]),
], ids=["env", "flag"])
def test_undecodable_file_fails_in_readline_and_is_closed(outcome, case):
    r = outcome(case)
    assert r["f_encoding"] == "utf-8"
    assert r["exc"]["type"] == "UnicodeDecodeError"
    # The body's entry first, the with statement's after it: the later entry
    # is the outer one.
    assert r["exc"]["entries"] == IN_READLINE
    assert r["bound"] == ["version_file_path", "f"]
    assert (r["f_type"], r["f_closed"]) == ("TextIOWrapper", True)


# --- the with statement against a replaced open ----------------------------

@pytest.mark.parametrize("case", [case("open_args", "real_file", version_text="7.8\n")])
def test_open_gets_path_and_mode_only(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert r["calls"] == [["open", [r["vfp"], "r"], []]]
    assert r["f_is_opened"] and r["closed"] == [True]
    assert r["version"] == digest("7.8\n")
    assert r["leaked"] == []


# The open called is the one held since initialisation: neither a module
# global named open nor a later replacement of builtins.open is consulted.
@pytest.mark.parametrize("case", [
    case("captured_open", "captured_open", version_text="1.0\n")])
def test_open_is_the_one_captured_at_initialisation(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert [c[0] for c in r["calls"]] == ["open"]
    assert r["late"] == []
    assert r["version"] == digest("1.0\n")
    assert r["leaked"] == []


# Objects whose type lacks a context method.  The methods are looked up on
# the type, __exit__ first, and nothing is called before both are found.
@pytest.mark.parametrize("case, missing", [
    (case("methods_absent", "no_methods", kind="Plain"), "__exit__"),
    (case("methods_on_instance", "no_methods", kind="InstanceOnly"), "__exit__"),
    (case("enter_only", "no_methods", kind="EnterOnly"), "__exit__"),
    (case("exit_only", "no_methods", kind="ExitOnly"), "__enter__"),
], ids=["absent", "on_instance", "enter_only", "exit_only"])
def test_missing_context_method_fails_at_the_with_statement(outcome, case, missing):
    r = outcome(case)
    assert r["exc"]["type"] == "AttributeError" and r["exc_exact"]
    assert r["exc"]["message"] == missing
    assert r["exc"]["entries"] == AT_WITH
    assert [c[0] for c in r["calls"]] == ["open"]
    assert r["bound"] == ["version_file_path"]
    assert r["leaked"] == []


@pytest.mark.parametrize("case", [case("enter_raises", "enter_raises")])
def test_enter_raising_fails_at_the_with_statement_without_exit(outcome, case):
    r = outcome(case)
    assert r["exc"]["type"] == "Boom" and r["exc_is_body"]
    assert r["exc"]["entries"] == AT_WITH
    assert [c[0] for c in r["calls"]] == ["open", "enter"]
    assert r["bound"] == ["version_file_path"]
    assert r["leaked"] == []


# Methods found on the type are bound only when they are descriptors: a
# staticmethod __enter__ and a callable __exit__ without __get__ get no self.
@pytest.mark.parametrize("case", [case("unbound_methods", "unbound_methods")])
def test_context_methods_without_get_are_called_as_found(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert [c for c in r["calls"] if c[0] != "open"] == [
        ["enter", 0, []], ["readline", 0, []], ["exit", 3, []]]
    assert r["exit"]["all_none"] == [True, True, True]
    assert r["version"] == digest("plain\n")
    assert r["leaked"] == []


# Whatever readline returns is bound as it is, and only the module keeps it.
@pytest.mark.parametrize("case", [case("version_object", "version_object")])
def test_readline_result_is_bound_unchanged(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert r["token"] == "Token"
    assert r["leaked"] == []


# Normal exit: __exit__(None, None, None), whose result is never looked at.
@pytest.mark.parametrize("case", [
    case("normal_exit_true", "normal_exit", result="True"),
    case("normal_exit_false", "normal_exit", result="False"),
    case("normal_exit_untestable",
         "normal_exit", result="Result(RuntimeError('tested'))"),
], ids=["true", "false", "untestable"])
def test_normal_exit_passes_three_nones_and_ignores_result(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert r["calls"][1:] == [["enter", 0, []], ["readline", 0, []], ["exit", 3, []]]
    assert r["exit"]["all_none"] == [True, True, True] and r["exit"]["kwargs"] == []
    # Nothing is being handled anew while __exit__ runs on the normal exit.
    assert r["exit"]["handled_is_outer"]
    assert r["outer_after"]
    assert r["version"] == digest("normal 2.0\n") and r["f_is_reader"]
    assert r["bound"] == ["version_file_path", "f", "__version__", "__test__"]
    assert r["leaked"] == []


# readline fails; __exit__ decides with its result.

EXIT_SEES_BODY_EXCEPTION = {
    "n": 3, "kwargs": [], "exc_type": "Boom", "type_is_exc_type": True,
    "exc_is_body": True, "tb_is_exc_tb": True,
    "tb_module_entries": [entry(WITH_LABEL, LINE_READLINE)],
    "tb_first_entry": traceback_entry(WITH_LABEL, LINE_READLINE),
    "handled_is_exc": True, "handled_tb_is_tb": True,
}


@pytest.mark.parametrize("case, tested", [
    (case("swallow_true", "readline_fails", result="True"), False),
    (case("swallow_one", "readline_fails", result="1"), False),
    (case("swallow_object", "readline_fails", result="Result(True)"), True),
], ids=["True", "1", "object"])
def test_true_exit_result_swallows_readline_failure(outcome, case, tested):
    r = outcome(case)
    assert r["exc"] is None
    assert r["exit"] == EXIT_SEES_BODY_EXCEPTION
    assert [c[0] for c in r["calls"]] == (
        ["open", "enter", "readline", "exit"] + (["bool"] if tested else []))
    # The import went on past the with statement, without __version__.
    assert r["bound"] == ["version_file_path", "f", "__test__"] and r["f_is_reader"]
    assert r["outer_after"]
    assert r["leaked"] == []


@pytest.mark.parametrize("case, tested", [
    (case("propagate_false", "readline_fails", result="False"), False),
    (case("propagate_none", "readline_fails", result="None"), False),
    (case("propagate_zero", "readline_fails", result="0"), False),
    (case("propagate_object", "readline_fails", result="Result(False)"), True),
], ids=["False", "None", "0", "object"])
def test_false_exit_result_reraises_readline_failure(outcome, case, tested):
    r = outcome(case)
    assert r["exc"]["type"] == "Boom" and r["exc_is_body"]
    assert r["exc"]["entries"] == IN_READLINE
    assert r["exit"] == EXIT_SEES_BODY_EXCEPTION
    assert [c[0] for c in r["calls"]] == (
        ["open", "enter", "readline", "exit"] + (["bool"] if tested else []))
    assert r["bound"] == ["version_file_path", "f"] and r["f_is_reader"]
    assert r["outer_after"]
    assert r["leaked"] == []


# __exit__ clears or replaces the exception's __traceback__ and lets it
# through: the exception leaves with the traceback it was caught with, the
# body's entry included, and nothing of the other one.
@pytest.mark.parametrize("case", [
    case("exit_clears_traceback", "exit_sets_traceback", traceback="lambda: None"),
    case("exit_replaces_traceback", "exit_sets_traceback", traceback="traceback_elsewhere"),
], ids=["cleared", "replaced"])
def test_reraised_readline_failure_keeps_its_caught_traceback(outcome, case):
    r = outcome(case)
    assert r["exc"]["type"] == "Boom" and r["exc_is_body"]
    assert r["exc"]["entries"] == IN_READLINE
    assert r["caught_traceback_kept"]
    assert "traceback_elsewhere" not in r["functions"]
    assert r["exit"] == EXIT_SEES_BODY_EXCEPTION
    assert r["bound"] == ["version_file_path", "f"]
    assert r["outer_after"]
    assert r["leaked"] == []


# __exit__ or the truth test of its result raises on the exception path: the
# new exception wins, with the body's exception as its context.
@pytest.mark.parametrize("case", [
    case("exit_raises", "exit_path_raises", how="exit"),
    case("truth_test_raises", "exit_path_raises", how="bool"),
], ids=["exit", "truth_test"])
def test_raising_exit_replaces_body_exception(outcome, case):
    r = outcome(case)
    assert r["exc"]["type"] == "Replaced" and not r["exc_is_body"]
    assert r["exc"]["entries"] == AT_WITH
    assert r["context"] == dict(raised("Boom", "readline failed",
                                       [entry(WITH_LABEL, LINE_READLINE)]), is_body=True)
    assert r["exit"] == EXIT_SEES_BODY_EXCEPTION
    assert r["bound"] == ["version_file_path", "f"]
    assert r["outer_after"]
    assert r["leaked"] == []


@pytest.mark.parametrize("case", [
    case("normal_exit_raises", "normal_exit_raises")])
def test_raising_normal_exit_fails_at_the_with_statement_with_version_bound(outcome, case):
    r = outcome(case)
    assert r["exc"]["type"] == "Replaced"
    assert r["exc"]["entries"] == AT_WITH
    assert r["exit"]["all_none"] == [True, True, True]
    assert r["bound"] == ["version_file_path", "f", "__version__"]
    assert r["version"] == digest("bound 3.0\n")
    assert r["leaked"] == []


# --- binding f fails: one line, two labels ---------------------------------

# A key that hashes like "f" and refuses comparison makes the insertion of
# "f" into the module's dict raise.  The replaced open plants it while the
# module is importing, before f is bound.
@pytest.mark.parametrize("case", [case("bind_f_fails", "trap", real=True)])
def test_failed_binding_of_f_shows_both_labels_at_the_with_statement(outcome, case):
    r = outcome(case)
    assert r["exc"]["type"] == "Boom" and r["exc_is_body"]
    assert r["exc"]["entries"] == IN_BINDING_F
    assert r["bound"] == ["version_file_path"]
    # The file's own __exit__ ran, with the binding's exception.
    assert r["closed"] == [True]
    assert r["leaked"] == []


@pytest.mark.parametrize("case", [case("bind_f_fails_swallowed", "trap", real=False)])
def test_failed_binding_of_f_reaches_exit(outcome, case):
    r = outcome(case)
    assert r["exc"] is None
    assert r["exit"] == dict(EXIT_SEES_BODY_EXCEPTION,
                             tb_module_entries=[entry(WITH_LABEL, LINE_WITH)],
                             tb_first_entry=traceback_entry(WITH_LABEL, LINE_WITH))
    assert [c[0] for c in r["calls"]] == ["open", "enter", "exit"]
    assert r["bound"] == ["version_file_path", "__test__"]
    assert r["leaked"] == []

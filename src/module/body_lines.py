"""The lines of the module body's statements, read from src/module/body.py.

The module implements those ten Python lines in C++, and its traceback
entries and code object carry their line numbers.  The build runs this file
to write them as a header (`python3 body_lines.py BODY HEADER`); the tests
import it to expect the same numbers.  Only the standard library: it runs
under the build machine's interpreter and under every tested one.
"""
import ast
import sys

# (name, what the statement is, the comment of its constant): in body order.
STATEMENTS = (
    ("import_os", "import os", "import os; also the module's own set-up"),
    ("def", "def get_version_path", "the def statement; binding failures of calls"),
    ("return", "return", "get_version_path's body"),
    ("version_path", "version_file_path =", "version_file_path = get_version_path(__file__)"),
    ("with", "with", "the with statement, and binding f"),
    ("readline", "__version__ =", "__version__ = f.readline()"),
)


def _describe(node):
    """The second field of STATEMENTS for a statement, or None."""
    if isinstance(node, ast.Import) and [a.name for a in node.names] == ["os"]:
        return "import os"
    if isinstance(node, ast.FunctionDef):
        return "def " + node.name
    if isinstance(node, ast.Return):
        return "return"
    if isinstance(node, ast.Assign) and len(node.targets) == 1 \
            and isinstance(node.targets[0], ast.Name):
        return node.targets[0].id + " ="
    if isinstance(node, ast.With):
        return "with"
    return None


def body_lines(source):
    """{name: line} of STATEMENTS in the body's source text; ValueError when
    a statement is missing or found twice."""
    found = {}
    for node in ast.walk(ast.parse(source)):
        what = _describe(node)
        if what is None:
            continue
        if what in found:
            raise ValueError("the body has two statements '%s'" % what)
        found[what] = node.lineno
    lines = {}
    for name, what, _ in STATEMENTS:
        if what not in found:
            raise ValueError("the body has no statement '%s'" % what)
        lines[name] = found[what]
    return lines


def read_body_lines(path):
    with open(path, encoding="utf-8") as fh:
        return body_lines(fh.read())


def header(lines):
    """The C++ header text declaring `constexpr int line_NAME = N;` for each."""
    out = ["// Written by the build from src/module/body.py (src/module/body_lines.py):",
           "// the lines of the body's statements that the module's entries carry.",
           "#pragma once", ""]
    for name, _, comment in STATEMENTS:
        out.append("constexpr int line_%s = %d;  // %s" % (name, lines[name], comment))
    return "\n".join(out) + "\n"


def main(body_path, header_path):
    text = header(read_body_lines(body_path))
    with open(header_path, "w", encoding="utf-8") as fh:
        fh.write(text)


if __name__ == "__main__":
    main(*sys.argv[1:])

"""Reads the function type's attribute tables from its C++ source and writes them
as a C header of X-macros, so that the "+ required steps" import floor readies a
type with the same descriptors as the module's without a copy kept by hand.

The header defines, for each table, a macro that takes the floor's accessors:
  FUNCTION_GETSET(GET, SET)  one PyGetSetDef per computed attribute, SET only
                             where the module's attribute can be set;
  FUNCTION_MEMBERS(TYPE, SLOTS)  one PyMemberDef per member, each stored in
                             TYPE's array SLOTS, in the module's member type;
  FUNCTION_METHODS(METHOD)   one PyMethodDef per method, with the module's flags;
and FUNCTION_MEMBER_COUNT.  Any entry this reader cannot take apart stops the
benchmark: a floor with fewer descriptors than the module would flatter it.
"""
import re

GETSET, MEMBERS, METHODS = "PyGetSetDef", "PyMemberDef", "PyMethodDef"
NULLS = {"nullptr", "NULL", "0", ""}
# Member types the floor can serve: an object pointer that it owns.
OBJECT_MEMBER_TYPES = {"T_OBJECT", "T_OBJECT_EX", "Py_T_OBJECT_EX", "_Py_T_OBJECT"}


class TableError(Exception):
    pass


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def table_body(source, kind, optional=False):
    """The text between the braces of the one `kind name[] = {...};` in source
    (None for an optional table that is not there)."""
    # Entries are one brace level deep; the table ends at the first "};" outside them.
    found = re.findall(r"\b%s\s+\w+\s*\[\s*\]\s*=\s*\{((?:[^{}]|\{[^{}]*\})*)\}\s*;" % kind,
                       source)
    if optional and not found:
        return None
    if len(found) != 1:
        raise TableError("expected one %s table, found %d" % (kind, len(found)))
    return found[0]


def split_top(text, sep=","):
    """text split at each `sep` outside parentheses, braces and string literals."""
    parts, depth, current, quoted = [], 0, [], False
    for i, ch in enumerate(text):
        if ch == '"' and (i == 0 or text[i - 1] != "\\"):
            quoted = not quoted
        elif not quoted and ch in "({":
            depth += 1
        elif not quoted and ch in ")}":
            depth -= 1
        elif not quoted and depth == 0 and ch == sep:
            parts.append("".join(current).strip())
            current = []
            continue
        current.append(ch)
    parts.append("".join(current).strip())
    return parts


def entries(body, kind):
    """The fields of each entry of a table body, the closing all-null entry left out."""
    result = []
    for entry in filter(None, split_top(body)):
        if not (entry.startswith("{") and entry.endswith("}")):
            raise TableError("%s entry not in braces: %s" % (kind, entry))
        fields = split_top(entry[1:-1])
        if fields[0] in NULLS:
            continue
        if not re.fullmatch(r'"[^"\\]*"', fields[0]):
            raise TableError("%s entry without a literal name: %s" % (kind, entry))
        result.append(fields)
    if not result:
        raise TableError("empty %s table" % kind)
    return result


def field(fields, i):
    return fields[i] if i < len(fields) and fields[i] not in NULLS else None


def doc_of(fields, i):
    doc = field(fields, i)
    return doc if doc and doc.startswith('"') else "NULL"


def getset_lines(source):
    lines = []
    for f in entries(table_body(source, GETSET), GETSET):
        if field(f, 1) is None:
            raise TableError("computed attribute %s without a getter" % f[0])
        setter = "SET" if field(f, 2) else "NULL"
        lines.append("{%s, GET, %s, %s, NULL}" % (f[0], setter, doc_of(f, 3)))
    return lines


def member_lines(source):
    """The member table's lines; none when the type has no member table."""
    body = table_body(source, MEMBERS, optional=True)
    if body is None:
        return []
    lines = []
    for i, f in enumerate(entries(body, MEMBERS)):
        if len(f) < 3 or f[1] not in OBJECT_MEMBER_TYPES:
            raise TableError("member %s is not an object member (%s): teach the import "
                             "floor and bench/function_tables.py its type" % (f[0], f[1:2]))
        lines.append("{%s, %s, offsetof(TYPE, SLOTS[%d]), %s, %s}" % (
            f[0], f[1], i, field(f, 3) or "0", doc_of(f, 4)))
    return lines


def method_lines(source):
    lines = []
    for f in entries(table_body(source, METHODS), METHODS):
        if field(f, 2) is None:
            raise TableError("method %s without flags" % f[0])
        lines.append("{%s, (PyCFunction)(void (*)(void))METHOD, %s, %s}" % (
            f[0], f[2], doc_of(f, 3)))
    return lines


def x_macro(name, lines):
    return "#define %s \\\n%s\n" % (name, " \\\n".join("    %s," % line for line in lines))


def header(source_path, shown_path):
    """The C header for the attribute tables in the C++ file at source_path."""
    source = strip_comments(source_path.read_text())
    try:
        getset, members, methods = getset_lines(source), member_lines(source), method_lines(source)
    except TableError as e:
        raise TableError("%s: %s" % (shown_path, e)) from None
    return ("/* Generated by bench/function_tables.py from %s:\n"
            " * the function type's attribute tables, served by the accessors the includer names. */\n"
            "#define FUNCTION_MEMBER_COUNT %d\n%s%s%s" % (
                shown_path, len(members), x_macro("FUNCTION_GETSET(GET, SET)", getset),
                x_macro("FUNCTION_MEMBERS(TYPE, SLOTS)", members),
                x_macro("FUNCTION_METHODS(METHOD)", methods)))

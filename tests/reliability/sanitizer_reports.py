"""Counts the sanitizer reports that a run left in a directory (log_path files).

Every memory error and every undefined-behaviour report counts.  Leak reports
count block by block, except the one leak of the host that LeakSanitizer's
suppressions cannot name without hiding the module's own leaks: CPython 3.11
re-importing a module whose creation step returns an existing object clears
the module's state pointer and PyModule_ExecDef allocates a new zero-sized
state (moduleobject.c:400), once per re-import.  It is recognised by its
allocation site, the first frame above the allocator; a suppression would
match that function anywhere in a stack, the module's exec step included.
Prints what counts and exits 1 if anything does.
"""
import pathlib
import re
import sys

HOST_LEAK_SITES = [re.compile(r" in PyModule_ExecDef \S*Objects/moduleobject\.c:400$")]


def leak_blocks(text):
    """The leak blocks of a LeakSanitizer report: (header, frames)."""
    blocks = re.split(r"\n(?=(?:Direct|Indirect) leak of )", text)
    for block in blocks[1:]:
        lines = block.splitlines()
        frames = [l for l in lines[1:] if re.match(r"\s+#\d+ ", l)]
        yield lines[0], frames


def counted(path):
    text = path.read_text(errors="replace")
    if "ERROR: LeakSanitizer" not in text:
        return [text]   # a memory error or an undefined-behaviour report
    out = []
    for header, frames in leak_blocks(text):
        site = frames[1] if len(frames) > 1 else ""
        if not any(p.search(site) for p in HOST_LEAK_SITES):
            out.append("%s: %s\n%s" % (path.name, header, "\n".join(frames[:12])))
    return out


def main(directory):
    reports = [r for p in sorted(pathlib.Path(directory).glob("*")) for r in counted(p)]
    for r in reports:
        print(r)
    print("sanitizer reports: %d" % len(reports))
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

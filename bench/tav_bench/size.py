"""The size of the shared objects, as built and stripped as auditwheel strips them."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from .common import say
from .figures import TARGETS


def stripped_size(so, strip):
    with tempfile.TemporaryDirectory() as tmp:
        out = Path(tmp) / "stripped.so"
        subprocess.run([strip, "--strip-all", "-o", str(out), str(so)], check=True)
        return out.stat().st_size


def sizes(module, arm64, floors):
    rows = []
    if module:
        rows.append(("x86_64", "module", module, "strip"))
    if arm64:
        strip = shutil.which("aarch64-linux-gnu-strip") or shutil.which("llvm-strip")
        if strip:
            rows.append(("arm64", "module", arm64, strip))
        else:
            say("   arm64: no aarch64-linux-gnu-strip (binutils-aarch64-linux-gnu), not measured")
    rows.append(("x86_64", "import floor", floors["import_floor"], "strip"))
    rows.append(("x86_64", "call floor", floors["call_floor"], "strip"))
    return [(plat, label, Path(so), Path(so).stat().st_size, stripped_size(so, strip), strip)
            for plat, label, so, strip in rows]


def bench_size(b):
    rows = sizes(b.module, b.arm64, b.floors)
    b.report["size"] = [(p, l, str(s), built, st) for p, l, s, built, st, _ in rows]
    say("\n== Size of the shared object (as built / stripped with `STRIP --strip-all`)")
    for plat, label, so, built, stripped, strip in rows:
        say("   %-7s %-13s %7d B built  %7d B stripped (%s)  %s" % (
            plat, label, built, stripped, os.path.basename(strip), so))
        if label == "module":
            b.checks.append(TARGETS["size"].check("size stripped, %s" % plat,
                                                  "%.1f KiB" % (stripped / 1024), stripped))
    if b.have_module and not b.arm64:
        say("   arm64: no build/arm64/tav/version*.so, not measured")

"""An os-like module for the lazy-import cases (CPython 3.15 on; imported by
nothing else): bound lazily as tav.version's os, it does to that binding what
binding_cases.rebinding_plan says (binding_cases.rebind_os), while it is
imported, or when its attribute `late` is read (a from-import of it)."""
import os
import sys

import binding_cases

if binding_cases.rebinding_plan["when"] == "import":
    binding_cases.rebind_os()
path = os.path
itself = sys.modules[__name__]


def __getattr__(name):
    if name != "late":
        raise AttributeError(name)
    binding_cases.rebind_os()
    return itself

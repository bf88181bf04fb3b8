"""An os-like module for the lazy-import cases (CPython 3.15 on; imported by
nothing else): bound lazily as tav.version's os, its import does to that
binding what binding_cases.rebinding_plan says (binding_cases.rebind_os)."""
import os

import binding_cases

binding_cases.rebind_os()
path = os.path

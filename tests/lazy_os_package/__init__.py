"""A package for the lazy-import cases (CPython 3.15 on; imported by nothing
else): a dotted lazy import of its submodule `inner` binds tav.version's os,
and importing the package does to that binding what
binding_cases.rebinding_plan says (binding_cases.rebind_os)."""
import binding_cases

binding_cases.rebind_os()

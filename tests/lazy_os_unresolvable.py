"""An os-like module for the lazy-import cases (CPython 3.15 on; imported by
nothing else): its path is a lazy import of a module that does not exist, so
each use fails to resolve it."""
lazy import no_such_module_of_tav as path

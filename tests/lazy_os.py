"""An os-like module for the lazy-import cases (CPython 3.15 on; imported by
nothing else): its path is bound by a lazy import, which its first use
resolves."""
lazy import posixpath as path

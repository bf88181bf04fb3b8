"""An os-like module whose path a plain import binds: a lazy import under
`-X lazy_imports=all` (CPython 3.15 on)."""
import posixpath as path  # noqa: F401  (the module's one attribute)

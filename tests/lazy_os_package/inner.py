"""The submodule of lazy_os_package: an os whose path is os.path."""
from os import path  # noqa: F401

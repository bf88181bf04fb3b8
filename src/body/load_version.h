// The module body's reading of _version.txt.
#pragma once

// The body from `version_file_path = ...` to `__version__ = f.readline()`: 0,
// or -1 with an exception pending and *failed_line the line the import reports.
int load_version(int *failed_line) noexcept;

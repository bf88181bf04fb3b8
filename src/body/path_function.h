// get_version_path, and the module body's steps that define it and import os.
#pragma once

#include "host/host.h"

// The body's `import os` and `def get_version_path`: 0, or -1 with an
// exception pending.
int import_os() noexcept;
int define_get_version_path() noexcept;
// New reference to get_version_path's code object, or null.
PyObject *make_function_code() noexcept;

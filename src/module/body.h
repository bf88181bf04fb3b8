// The Python module body that this module implements (module/body.py, ten
// lines: import os, the def of get_version_path and its return, the version
// file's path, the with statement and its readline), and the lines that its
// traceback entries carry. The C++ mirrors it step by step. The line numbers
// come from body.py (module/body_lines.h, written by the build), and so does
// the line table of get_version_path's code: moving a line of body.py moves
// them all.
#pragma once

#include "host/host.h"
#include "module/body_lines.h"

// The code units of get_version_path's placeholder bytecode, by line
// (body/path_function.cpp): its line table.
constexpr LineSpan function_code_lines[] = {{line_def, 3}, {line_return, 15}};

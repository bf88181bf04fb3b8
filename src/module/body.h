// The Python module body that this module implements, and the lines that its
// traceback entries carry. The C++ mirrors it step by step:
//
//    1  import os
//    2
//    3
//    4  def get_version_path(py_file_path: str) -> str:
//    5      return os.path.normpath(os.path.join(os.path.dirname(py_file_path), "_version.txt"))
//    6
//    7
//    8  version_file_path = get_version_path(__file__)
//    9  with open(version_file_path, "r") as f:
//   10      __version__ = f.readline()
//
// The tests read the constants below from this file: keep one per line, in
// the form `constexpr int line_NAME = N;`.
#pragma once

constexpr int line_import_os = 1;     // import os; also the module's own set-up
constexpr int line_def = 4;           // the def statement; binding failures of calls
constexpr int line_return = 5;        // get_version_path's body
constexpr int line_version_path = 8;  // version_file_path = get_version_path(__file__)
constexpr int line_with = 9;          // the with statement, and binding f
constexpr int line_readline = 10;     // __version__ = f.readline()

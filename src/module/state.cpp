// The process-wide module state (module/state.h).
#include "module/state.h"

ModuleState module_state;
PyObject *builtin_open = nullptr;

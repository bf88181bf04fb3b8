// The parts of the host layer that are not one-liners: the dict watcher.
#include "host/host.h"

#ifdef Py_GIL_DISABLED
PyMutex site_mutex = {0};
#endif

#if !HOST_311

#ifdef Py_GIL_DISABLED
DictChangeCounter watched_dict_changes = {1};
#else
DictStamp watched_dict_changes = 1;
#endif

namespace {

int dict_watcher_id = -1;

// Any event of a watched dict (also its deallocation) makes every stamp stale.
int on_watched_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
  watched_dict_changes++;
  return 0;
}

}  // namespace

int dict_watching_init() noexcept {
  if (dict_watcher_id >= 0) return 0;
  dict_watcher_id = PyDict_AddWatcher(on_watched_dict_event);
  return dict_watcher_id < 0 ? -1 : 0;
}

int watch_dict(PyObject *dict) noexcept { return PyDict_Watch(dict_watcher_id, dict); }

#endif

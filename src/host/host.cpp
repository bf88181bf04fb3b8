// The parts of the host layer that are not one-liners: the dict watcher, and
// the opcodes' numbers.
#include "host/host.h"

#include <opcode.h>

const int host_opcode_resume = RESUME;
const int host_opcode_cache = CACHE;
const int host_opcode_delete_fast = DELETE_FAST;

#ifdef Py_GIL_DISABLED
PyMutex site_mutex = {0};
#endif

#if !HOST_311

#ifdef Py_GIL_DISABLED
DictChangeCounter watched_dict_changes = {1};
SharedInt dict_watcher_id = {-1};
SharedInt globals_watched = {0};
#else
DictStamp watched_dict_changes = 1;
int dict_watcher_id = -1;
bool globals_watched = false;
#endif

namespace {

// Any event of a watched dict (also its deallocation) makes every stamp stale.
int on_watched_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
  watched_dict_changes++;
  return 0;
}

// From here on nothing is watched, and no stamp held or kept is current.
void drop_dict_watcher() noexcept {
  dict_watcher_id = -1;
  forget_dict_stamps();
}

// Whether the changes of a dict watched under the module's id still reach its
// callback: 1, 0, or -1 with an exception. The id may have been cleared since
// (PyDict_Watch then refuses it), and even given to another extension.
int dict_watcher_is_ours() noexcept {
  PyObject *probe = PyDict_New();
  if (probe == nullptr) return -1;
  if (PyDict_Watch(dict_watcher_id, probe) < 0) {
    clear_pending_exception();  // no watcher under that id any more
    Py_DECREF(probe);
    return 0;
  }
  DictStamp before = watched_dict_changes;
  Py_DECREF(probe);  // its deallocation is an event
  return watched_dict_changes != before;
}

}  // namespace

int watch_globals(PyObject *globals) noexcept {
  if (dict_watcher_id >= 0) {
    int ours = dict_watcher_is_ours();
    if (ours < 0) return -1;
    if (!ours) drop_dict_watcher();
  }
  if (dict_watcher_id < 0) {
    dict_watcher_id = PyDict_AddWatcher(on_watched_dict_event);
    // Every slot taken (the only way it fails): the look-ups search each time.
    if (dict_watcher_id < 0) clear_pending_exception();
  }
  watch_dict(globals);
  globals_watched = dict_watcher_id >= 0;
  return 0;
}

void watch_dict(PyObject *dict) noexcept {
  if (dict_watcher_id < 0) return;
  if (PyDict_Watch(dict_watcher_id, dict) < 0) {
    // A dict it is, so the id is refused: someone cleared the watcher.
    clear_pending_exception();
    drop_dict_watcher();
  }
}

#endif

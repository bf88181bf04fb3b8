// The parts of the host layer that are not one-liners: the dict watcher, and
// the opcodes' numbers.
#include "host/host.h"

#include <opcode.h>

const int host_opcode_resume = RESUME;
const int host_opcode_cache = CACHE;
const int host_opcode_delete_fast = DELETE_FAST;

#ifdef Py_GIL_DISABLED
PyMutex cache_mutex = {0};

void use_deferred_reference_count(PyObject *function) noexcept {
  // 1: the interpreter immortalizes such objects at once (a second thread has
  // run); 0: when the first one starts; below 0: never.
  auto *interp = reinterpret_cast<char *>(PyInterpreterState_Get());
  int immortalize = __atomic_load_n(reinterpret_cast<int *>(interp + HOST_GC_IMMORTALIZE_OFFSET),
                                    __ATOMIC_RELAXED);
  function->ob_gc_bits |= HOST_GC_BITS_DEFERRED;
  if (immortalize == 1) {
    PyObject_GC_UnTrack(function);
    function->ob_tid = _Py_UNOWNED_TID;
    function->ob_ref_local = _Py_IMMORTAL_REFCNT_LOCAL;
    function->ob_ref_shared = 0;
    return;
  }
  // The count the collector takes back when it frees the object.
  function->ob_ref_local += 1;
  function->ob_ref_shared = _Py_REF_QUEUED;
}
#endif

#if !HOST_ONLY_311

DictChangeCounter watched_dict_changes = {1};
Shared<int> dict_watcher_id = {-1};
namespace {
PyDict_WatchCallback no_watcher = nullptr;
}
Shared<PyDict_WatchCallback *> dict_watcher_slot = {&no_watcher};
Shared<uint64_t> dict_watcher_bit = {0};

int on_watched_dict_event(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) noexcept {
  watched_dict_changes++;
  return 0;
}

namespace {

// The host's slot of watcher `id` in the running interpreter's table (the one
// interpreter the module runs in).
PyDict_WatchCallback *host_dict_watcher_slot(int id) noexcept {
  char *interpreter = reinterpret_cast<char *>(PyInterpreterState_Get());
  return reinterpret_cast<PyDict_WatchCallback *>(interpreter + HOST_DICT_WATCHERS_OFFSET) + id;
}

// From here on nothing is watched, and no stamp held or kept is current.
void drop_dict_watcher() noexcept {
  dict_watcher_id = -1;
  dict_watcher_bit = 0;
  dict_watcher_slot = &no_watcher;
  forget_dict_stamps();
}

// Whether the host's slot of the module's id still holds the module's
// callback: the id may have been cleared since, and even given to another
// extension.
bool dict_watcher_is_ours() noexcept {
  return *static_cast<PyDict_WatchCallback *>(dict_watcher_slot) == on_watched_dict_event;
}

// Takes a free watcher slot, if any. The slot is read back where the host's
// headers place it: if it does not hold the callback there, the host is laid
// out otherwise and the watcher is given back (nothing is watched).
void add_dict_watcher() noexcept {
  int id = PyDict_AddWatcher(on_watched_dict_event);
  // Every slot taken (the only way it fails): the look-ups search each time.
  if (id < 0) return clear_pending_exception();
  PyDict_WatchCallback *slot = host_dict_watcher_slot(id);
  if (*slot != on_watched_dict_event) {
    if (PyDict_ClearWatcher(id) < 0) clear_pending_exception();
    return;
  }
  dict_watcher_slot = slot;
  dict_watcher_bit = uint64_t{1} << id;
  dict_watcher_id = id;
}

}  // namespace

void watch_globals(PyObject *globals) noexcept {
  if (dict_watcher_id >= 0 && !dict_watcher_is_ours()) drop_dict_watcher();
  if (dict_watcher_id < 0) add_dict_watcher();
  watch_dict(globals);
}

void watch_dict(PyObject *dict) noexcept {
  // Never with an id that is no longer the module's: its changes would go
  // to another extension's callback. (With the id still the module's, a
  // dict is always accepted.)
  if (dict_watcher_id >= 0 && dict_watcher_is_ours()) PyDict_Watch(dict_watcher_id, dict);
}

#endif

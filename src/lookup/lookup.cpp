// Module-level name look-up (globals, then built-ins) and traceback entries.
#include "lookup/lookup.h"

namespace {

const char *label_text(Label label) noexcept {
  switch (label) {
    case Label::Init: return "init tav.version";
    case Label::Body: return "tav.version";
    case Label::Function: return "tav.version.get_version_path";
  }
  return "tav.version";
}

constexpr int cache_block = 64;

// Orders entries by (line, label): each label keeps its own code object.
inline bool key_below(const CodeObjectCacheEntry &entry, int line, Label label) noexcept {
  return entry.code_line < line || (entry.code_line == line && entry.label < label);
}

inline bool key_equal(const CodeObjectCacheEntry &entry, int line, Label label) noexcept {
  return entry.code_line == line && entry.label == label;
}

// Position of the first entry whose key is not below (line, label). The last
// entry is tried first: a new highest key costs one comparison.
int cache_position(const CodeObjectCache &cache, int line, Label label) noexcept {
  int count = cache.count;
  if (count == 0 || key_below(cache.entries[count - 1], line, label)) return count;
  int low = 0, high = count - 1;
  while (low < high) {
    int mid = low + (high - low) / 2;
    if (key_below(cache.entries[mid], line, label)) low = mid + 1;
    else high = mid;
  }
  return low;
}

// New reference to the cached code object for (line, label), or null.
PyObject *cache_lookup(const CodeObjectCache &cache, int line, Label label) noexcept {
  if (cache.entries == nullptr || cache.count < 1) return nullptr;
  int position = cache_position(cache, line, label);
  if (position < cache.count && key_equal(cache.entries[position], line, label)) {
    return Py_NewRef(cache.entries[position].code_object);
  }
  return nullptr;
}

// Keeps `code` (borrowed; the cache takes its own reference). Out of memory
// only means the code object is not kept; nothing is raised. Returns the code
// object it replaced (a reference for the caller to release once the cache's
// lock is let go: its release may run code that reports again), or null.
// Cold, as new_entry_code: once per entry, not for each failing call.
[[gnu::cold]] [[nodiscard]] PyObject *cache_insert(CodeObjectCache &cache, int line, Label label,
                                     PyObject *code) noexcept {
  if (cache.entries == nullptr) {
    auto *entries = static_cast<CodeObjectCacheEntry *>(
        PyMem_Malloc(cache_block * sizeof(CodeObjectCacheEntry)));
    if (entries == nullptr) return nullptr;
    entries[0] = {Py_NewRef(code), line, label};
    cache.entries = entries;
    cache.count = 1;
    cache.max_count = cache_block;
    return nullptr;
  }
  int position = cache_position(cache, line, label);
  if (position < cache.count && key_equal(cache.entries[position], line, label)) {
    PyObject *replaced = cache.entries[position].code_object;
    cache.entries[position].code_object = Py_NewRef(code);
    return replaced;
  }
  if (cache.count == cache.max_count) {
    int new_max = cache.max_count + cache_block;
    auto *entries = static_cast<CodeObjectCacheEntry *>(
        PyMem_Realloc(cache.entries, new_max * sizeof(CodeObjectCacheEntry)));
    if (entries == nullptr) return nullptr;
    cache.entries = entries;
    cache.max_count = new_max;
  }
  for (int i = cache.count; i > position; i--) cache.entries[i] = cache.entries[i - 1];
  cache.entries[position] = {Py_NewRef(code), line, label};
  cache.count++;
  return nullptr;
}

// New reference to an empty code object for the entry, made with the pending
// exception set aside. Null when creation fails: the creation's error then
// replaces the exception that was pending.
[[gnu::cold]] PyObject *new_entry_code(Label label, int py_line) noexcept {
  PendingExceptionSetAside set_aside(PendingExceptionSetAside::Replace);
  return reinterpret_cast<PyObject *>(PyCode_NewEmpty("tav/version", label_text(label), py_line));
}

#ifdef Py_GIL_DISABLED
// Stores what a search found in a cache: a new reference to the value (or
// null) handed over; the value it replaces is released after the lock.
void lookup_cache_store(GlobalLookupCache &cache, DictStamp stamp, PyObject *value) noexcept {
  PyObject *old;
  {
    CacheLock lock;
    old = cache.dict_cached_value;
    cache = {stamp, value};
  }
  Py_XDECREF(old);
}

void lookup_cache_store(ModuleAttributeCache &cache, PyObject *dict, DictStamp stamp,
                PyObject *value) noexcept {
  PyObject *old;
  {
    CacheLock lock;
    old = cache.value;
    cache = {dict, stamp, value};
  }
  Py_XDECREF(old);
}
#endif

// New frame for an entry of `code`, with the module's globals, made with the
// pending exception set aside: the host looks __builtins__ (from 3.12 also
// __name__) up in those globals, where comparing a key may run Python code,
// and 3.12.1 takes a missing __name__ for a failure while an exception is
// pending. Null when creation fails: as in the host's own _PyTraceback_Add,
// the creation's error then stands, with the pending exception as its context.
PyFrameObject *new_entry_frame(PyObject *code) noexcept {
  // Held, as for a search: a key's comparison may import again and replace them.
  Ref globals = hold_state_entry(module_state.globals_dict);
  PendingExceptionSetAside set_aside(PendingExceptionSetAside::Chain);
  return PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code), globals.get(),
                     nullptr);
}

}  // namespace

// The searches and the built-ins run once per change of a dict, or at import
// only: cold, so built for size as the rest of what runs rarely. (Marked here,
// not where they are declared: their callers' code stays as it is.)
#ifdef Py_GIL_DISABLED
[[gnu::cold]] PyObject *get_module_global_searching(PyObject *name, GlobalLookupCache &cache) noexcept {
  Ref globals = hold_state_entry(module_state.globals_dict);
  DictStamp stamp;
  {
    // The stamp before the search, under the dict's lock: its writers announce
    // a change and make it under that lock, so none is half made now, and one
    // announced later (during the search too) moves the counter past the
    // stamp kept, which is then stale.
    DictLock lock(globals.get());
    stamp = dict_stamp_to_keep(globals.get());
  }
  // The search without that lock, as the host's own global look-up: a key's
  // comparison may run Python code that waits for another thread's store.
  PyObject *found;
  int status = PyDict_GetItemRef(globals.get(), name, &found);
  // Only a stamp of the dict searched may be kept (as with the GIL, below).
  if (!state_entry_is(module_state.globals_dict, globals.get())) stamp = 0;
  lookup_cache_store(cache, stamp, Py_XNewRef(found));
  if (found != nullptr) return found;
  if (status < 0) clear_pending_exception();  // a failed search counts as absent
  return get_builtin(name);
}

[[gnu::cold]] PyObject *get_module_attribute_searching(PyObject *object, PyObject *name,
                                         ModuleAttributeCache &cache) noexcept {
  bool exact_module = Py_IS_TYPE(object, &PyModule_Type);
  if (exact_module) {
    PyObject *dict = module_dict(object);
    PyObject *found = nullptr;
    DictStamp stamp = 0;
    int status = 0;
    {
      // As above.
      DictLock lock(dict);
      bool cacheable = dict_has_only_str_keys(dict);
      if (cacheable) {
        watch_dict(dict);  // PyDict_Watch writes a field the dict's writers update
        stamp = dict_stamp_to_keep(dict);
        // Raises nothing and runs no code: the keys compare by value.
        status = PyDict_GetItemRef(dict, name, &found);
      }
    }
    if (status < 0) return nullptr;
    if (found != nullptr) {
      lookup_cache_store(cache, dict, stamp, Py_NewRef(found));
      return found;
    }
  }
  return PyObject_GetAttr(object, name);
}
#else
[[gnu::cold]] PyObject *get_module_global_searching(PyObject *name, GlobalLookupCache &cache) noexcept {
  // Held for the search: a key's comparison may run Python code, and with it
  // a new import that replaces the module's globals.
  Ref globals = Ref::borrow(module_state.globals_dict);
  // A plain search: the name's hash was computed with the constants.
  PyObject *found;
  Found search = dict_get_known_hash(globals.get(), name, &found);
  if (search == Found::Yes && is_lazy_import(found)) {
    // Resolved as the host's global look-up does, never kept unresolved: the
    // cache searches again (the resolution rebinds the name, if it succeeds).
    cache.dict_stamp = 0;
    // Held for the resolution, as the host holds it: the import it runs may
    // rebind or delete the name, and the globals' reference goes with it.
    Ref placeholder = Ref::borrow(found);
    return resolve_lazy_import(placeholder.get(), name, globals.get());
  }
  // Only a stamp of the dict searched may be kept: when that import replaced
  // the globals, a stamp read now would describe the new ones (from 3.12 all
  // dicts share one), so the cache is left stale.
  cache.dict_stamp =
      globals.get() == module_state.globals_dict ? dict_stamp_to_keep(globals.get()) : 0;
  cache.dict_cached_value = found;
  if (search == Found::Yes) return Py_NewRef(found);
  if (search == Found::Error) clear_pending_exception();  // a failed search counts as absent
  return get_builtin(name);
}

[[gnu::cold]] PyObject *get_module_attribute_searching(PyObject *object, PyObject *name,
                                         ModuleAttributeCache &cache) noexcept {
  if (Py_IS_TYPE(object, &PyModule_Type)) {
    PyObject *dict = module_dict(object);
    if (dict_has_only_str_keys(dict)) {
      watch_dict(dict);
      // Never Error, and runs no code: the keys compare by value.
      PyObject *found;
      // A lazy import's placeholder is left to the host's access below,
      // which resolves it and rebinds the name.
      if (dict_get_known_hash(dict, name, &found) == Found::Yes && !is_lazy_import(found)) {
        cache = {dict, dict_stamp_to_keep(dict), found};
        return Py_NewRef(found);
      }
    }
  }
  // Not cacheable, or absent: the host's own access (a module __getattr__,
  // or the AttributeError).
  return PyObject_GetAttr(object, name);
}
#endif

[[gnu::cold]] PyObject *get_builtin(PyObject *name) noexcept {
  // Held for the look-up, which may run Python code and a new import that
  // replaces the state's built-ins module.
  Ref held = hold_state_entry(module_state.builtins_module);
  PyObject *result;
  if (optional_attribute(held.get(), name, &result) == Found::Absent) {
    raise_format(PyExc_NameError, "name '%U' is not defined", name);
  }
  return result;
}

void add_traceback_entry(Label label, int py_line) noexcept {
  CodeObjectCache &cache = module_state.code_object_cache;
  Ref code;
  {
    CacheLock lock;  // free-threaded builds: the cache is shared
    code = Ref::steal(cache_lookup(cache, py_line, label));
  }
  if (!code) {
    code = Ref::steal(new_entry_code(label, py_line));
    if (!code) return;
    Ref replaced;  // released after the lock
    CacheLock lock;
    replaced = Ref::steal(cache_insert(cache, py_line, label, code.get()));
  }
  PyFrameObject *frame = new_entry_frame(code.get());
  if (frame == nullptr) return;
  frame_set_line(frame, py_line);
  PyTraceBack_Here(frame);  // the entry keeps the frame alive
  Py_DECREF(frame);
}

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

// Stores what a search of `searched` found (borrowed; the dict holds it):
// with a stamp only while those are still the module's globals, read under
// the lock that module_exec replaces them under. The stamp is cleared first
// and stored last: a hit that read the old stamp and then the new value sees
// the change.
void lookup_cache_store(GlobalLookupCache &cache, PyObject *searched, DictStamp stamp,
                        PyObject *value) noexcept {
  CacheLock lock;
  if (module_state.globals_dict != searched) stamp = 0;
  store_relaxed(&cache.dict_stamp, DictStamp{0});
  store_release(&cache.dict_cached_value, value);  // after the cleared stamp
  store_release(&cache.dict_stamp, stamp);
}

void lookup_cache_store(ModuleAttributeCache &cache, PyObject *dict, DictStamp stamp,
                        PyObject *value) noexcept {
  CacheLock lock;
  cache.writes.begin();
  // Each after the odd count: a hit that reads one of them sees that count.
  store_release(&cache.dict, dict);
  store_release(&cache.dict_stamp, stamp);
  store_release(&cache.value, value);
  cache.writes.end();
}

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
// The cache borrows what it keeps: the search marks it so that the hits of
// other threads can take references to it.
[[gnu::cold]] PyObject *get_module_global_searching(PyObject *name, GlobalLookupCache &cache) noexcept {
  // Held for the search: a key's comparison may run Python code, and with it
  // a new import that replaces the module's globals.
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
  PyObject *value;
  Found search = dict_get_new_reference(globals.get(), name, &value);
  Ref found = Ref::steal(value);
  if (search == Found::Yes && is_lazy_import(found.get())) {
    // Resolved as the host's global look-up does, never kept unresolved: the
    // cache searches again (the resolution rebinds the name, if it succeeds).
    // The placeholder is held for the resolution, as the host holds it: the
    // import it runs may rebind or delete the name.
    lookup_cache_store(cache, globals.get(), 0, nullptr);
    return resolve_lazy_import(found.get(), name, globals.get());
  }
  if (search == Found::Yes) let_other_threads_take_references(found.get());
  // Only a stamp of the dict searched is kept: when a comparison replaced
  // the globals, the stamp describes the old ones.
  lookup_cache_store(cache, globals.get(), stamp, found.get());
  if (search == Found::Yes) return found.release();
  if (search == Found::Error) clear_pending_exception();  // a failed search counts as absent
  return get_builtin(name);
}

[[gnu::cold]] PyObject *get_module_attribute_searching(PyObject *object, PyObject *name,
                                         ModuleAttributeCache &cache) noexcept {
  if (Py_IS_TYPE(object, &PyModule_Type)) {
    PyObject *dict = module_dict(object);
    PyObject *value = nullptr;
    Found search = Found::Absent;
    DictStamp stamp = 0;
    {
      // As for a global; PyDict_Watch also writes a field that the dict's
      // writers update.
      DictLock lock(dict);
      if (dict_has_only_str_keys(dict)) {
        watch_dict(dict);
        stamp = dict_stamp_to_keep(dict);
        // Runs no code: the keys compare by value.
        search = dict_get_new_reference(dict, name, &value);
      }
    }
    Ref found = Ref::steal(value);
    if (search == Found::Error) return nullptr;
    // A lazy import's placeholder is left to the host's access below,
    // which resolves it and rebinds the name.
    if (search == Found::Yes && !is_lazy_import(found.get())) {
      let_other_threads_take_references(found.get());
      lookup_cache_store(cache, dict, stamp, found.get());
      return found.release();
    }
  }
  // Not cacheable, or absent: the host's own access (a module __getattr__,
  // or the AttributeError).
  return PyObject_GetAttr(object, name);
}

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

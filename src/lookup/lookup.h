// Module-level name look-up and traceback entries.
#pragma once

#include "module/state.h"

// One place in the code that reads a module-level name. Valid while the
// globals dict keeps the stamp it had after the last search (host/host.h).
// Hits read the fields without a lock (host/host.h, "caches read without a
// lock"); a writer clears the stamp first and stores the new one last.
struct GlobalLookupCache {
  DictStamp dict_stamp;         // 0 (never current): not searched, or not to be trusted
  PyObject *dict_cached_value;  // borrowed: the dict holds it while the stamp stands
};

// One place in the code that reads an attribute of a module object: valid
// while it reads the same module dict and that keeps the stamp it had. Two
// searches may keep one stamp for two dicts: a hit takes the fields of one
// write only.
struct ModuleAttributeCache {
  PyObject *dict;   // borrowed, only compared: the dict the value was read from
  DictStamp dict_stamp;
  PyObject *value;  // borrowed: the module's dict holds it while the stamp stands
  CacheWrites writes;
};

// The searching halves of the look-ups below, taken when a cache is stale.
PyObject *get_module_global_searching(PyObject *name, GlobalLookupCache &cache) noexcept;
PyObject *get_module_attribute_searching(PyObject *object, PyObject *name,
                                         ModuleAttributeCache &cache) noexcept;
// The built-in `name`: a new reference, or null with NameError (or the
// look-up's error).
PyObject *get_builtin(PyObject *name) noexcept;

// What a current cache of a global holds: the value, the name's absence
// from the globals, or nothing usable (the caller searches).
enum class CacheRead { Value, Absent, Stale };

// Reads a cache of a global: with Value, *value is the value, with a
// reference taken by `take` (take_reference_unless_freed: a new reference;
// hold_while_read: a hold to let go of with let_go_after_read). The stamp,
// then the value, then the stamp again (two searches that keep one stamp of
// the globals found the same value); the globals' stamp checked before the
// reference is taken (the value is alive then) and after (the reference is
// the value's).
template <bool take(PyObject *)>
HOST_INLINE CacheRead read_cached_module_global(const GlobalLookupCache &cache,
                                                PyObject **value) noexcept {
  // An import again (module_exec) may replace and release these globals
  // meanwhile: their block stays readable as a value's does (host/host.h),
  // and the counter moved past every stamp kept before the replacement, so
  // a stamp that still matches was kept for the current globals.
  PyObject *globals = load_acquire(&module_state.globals_dict);
  DictStamp stamp = load_acquire(&cache.dict_stamp);
  if (stamp != dict_stamp(globals)) return CacheRead::Stale;
  PyObject *found = load_acquire(&cache.dict_cached_value);
  if (!still_holds(&cache.dict_stamp, stamp)) return CacheRead::Stale;
  if (found == nullptr) return CacheRead::Absent;
  if (!take(found)) return CacheRead::Stale;
  if (!dict_stamp_still(globals, stamp)) {
    Py_DECREF(found);
    return CacheRead::Stale;
  }
  *value = found;
  return CacheRead::Value;
}

// The object bound to `name` in the module's globals, else among the
// built-ins: a new reference, or null with NameError (or the look-up's error).
// While the globals are unchanged this costs one stamp comparison.
inline PyObject *get_module_global(PyObject *name, GlobalLookupCache &cache) noexcept {
  PyObject *value;
  switch (read_cached_module_global<take_reference_unless_freed>(cache, &value)) {
    case CacheRead::Value: return value;
    case CacheRead::Absent: return get_builtin(name);  // built-ins are never cached
    case CacheRead::Stale: break;
  }
  return get_module_global_searching(name, cache);
}

// The value a cache read from `object`, while it is that exact module whose
// dict keeps the stamp it was read with: borrowed (the dict holds it), or
// null; the dict and stamp it was read with into *dict and *stamp. The
// fields come from one write.
HOST_INLINE PyObject *cached_module_attribute(PyObject *object, const ModuleAttributeCache &cache,
                                              PyObject **dict, DictStamp *stamp) noexcept {
  if (!Py_IS_TYPE(object, &PyModule_Type)) return nullptr;
  uint64_t writes = cache.writes.before_reads();
  *dict = load_acquire(&cache.dict);
  if (*dict != module_dict(object)) return nullptr;
  *stamp = load_acquire(&cache.dict_stamp);
  PyObject *value = *stamp == dict_stamp(*dict) ? load_acquire(&cache.value) : nullptr;
  return cache.writes.one_write_read(writes) ? value : nullptr;
}

// cached_module_attribute as a new reference, or null: the dict's stamp is
// checked again once the reference is taken, as for a global. `object` is
// held by the caller, and with it the dict.
HOST_INLINE PyObject *take_cached_module_attribute(PyObject *object,
                                                   const ModuleAttributeCache &cache) noexcept {
  PyObject *dict;
  DictStamp stamp;
  PyObject *value = cached_module_attribute(object, cache, &dict, &stamp);
  if (value == nullptr || !take_reference_unless_freed(value)) return nullptr;
  if (!dict_stamp_still(dict, stamp)) {
    Py_DECREF(value);
    return nullptr;
  }
  return value;
}

// object.name, as the host's attribute access gives it: a new reference, or
// null with an exception pending. On an exact module the generic look-up ends
// in the module's dict (the module type defines no such attribute and, being
// static, cannot gain one). While that dict has only exact str keys, finding
// the name there is exactly the host's access, so the result is cached on the
// dict's stamp; any other key could compare differently next time.
inline PyObject *get_module_attribute(PyObject *object, PyObject *name,
                                      ModuleAttributeCache &cache) noexcept {
  PyObject *cached = take_cached_module_attribute(object, cache);
  if (cached != nullptr) return cached;
  return get_module_attribute_searching(object, name, cache);
}

// Appends an entry ("tav/version", label, py_line) to the pending exception's
// traceback. Reports nothing; see the .cpp for the rare ways it can fail.
void add_traceback_entry(Label label, int py_line) noexcept;

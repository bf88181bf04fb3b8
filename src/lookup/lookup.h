// Module-level name look-up and traceback entries.
#pragma once

#include "module/state.h"

// One place in the code that reads a module-level name. Valid while the
// globals dict keeps the stamp it had after the last search (host/host.h).
// Free-threaded builds: the value is owned, and every field is read and
// written under CacheLock (host/host.h).
struct GlobalLookupCache {
  DictStamp dict_stamp;         // 0 (never current): not searched, or not to be trusted
  PyObject *dict_cached_value;  // borrowed: the dict holds it while the stamp stands
};

// One place in the code that reads an attribute of a module object: valid
// while it reads the same module dict and that keeps the stamp it had.
// Free-threaded builds: as GlobalLookupCache.
struct ModuleAttributeCache {
  PyObject *dict;   // borrowed, only compared: the dict the value was read from
  DictStamp dict_stamp;
  PyObject *value;  // borrowed: the module's dict holds it while the stamp stands
};

// The searching halves of the look-ups below, taken when a cache is stale.
PyObject *get_module_global_searching(PyObject *name, GlobalLookupCache &cache) noexcept;
PyObject *get_module_attribute_searching(PyObject *object, PyObject *name,
                                         ModuleAttributeCache &cache) noexcept;
// The built-in `name`: a new reference, or null with NameError (or the
// look-up's error).
PyObject *get_builtin(PyObject *name) noexcept;

// The value a cache found in the module's globals, while the globals keep the
// stamp it was found with: borrowed (the globals hold it), or null when the
// cache is stale or the name was not in the globals.
HOST_INLINE PyObject *cached_module_global(const GlobalLookupCache &cache) noexcept {
  if (cache.dict_stamp != dict_stamp(module_state.globals_dict)) return nullptr;
  return cache.dict_cached_value;
}

// The object bound to `name` in the module's globals, else among the
// built-ins: a new reference, or null with NameError (or the look-up's error).
// While the globals are unchanged this costs one stamp comparison.
#ifdef Py_GIL_DISABLED
inline PyObject *get_module_global(PyObject *name, GlobalLookupCache &cache) noexcept {
  bool current;
  PyObject *found;
  {
    CacheLock lock;
    current = cache.dict_stamp == dict_stamp(module_state.globals_dict);
    found = current ? Py_XNewRef(cache.dict_cached_value) : nullptr;
  }
  if (!current) return get_module_global_searching(name, cache);
  return found != nullptr ? found : get_builtin(name);
}
#else
inline PyObject *get_module_global(PyObject *name, GlobalLookupCache &cache) noexcept {
  if (cache.dict_stamp != dict_stamp(module_state.globals_dict)) {
    return get_module_global_searching(name, cache);
  }
  if (cache.dict_cached_value != nullptr) return Py_NewRef(cache.dict_cached_value);
  return get_builtin(name);  // built-ins are never cached
}
#endif

#ifdef Py_GIL_DISABLED
// Empties a cache, releasing the value it kept (free-threaded builds: a cache
// that serves one import would otherwise keep its value past it).
inline void lookup_cache_forget(GlobalLookupCache &cache) noexcept {
  PyObject *old;
  {
    CacheLock lock;
    old = cache.dict_cached_value;
    cache = {0, nullptr};
  }
  Py_XDECREF(old);
}
#endif

// The value a cache read from `object`, while it is that exact module whose
// dict keeps the stamp it was read with: borrowed (the dict holds it), or null.
HOST_INLINE PyObject *cached_module_attribute(PyObject *object,
                                              const ModuleAttributeCache &cache) noexcept {
  if (!Py_IS_TYPE(object, &PyModule_Type) || cache.dict != module_dict(object)) return nullptr;
  return cache.dict_stamp == dict_stamp(cache.dict) ? cache.value : nullptr;
}

// object.name, as the host's attribute access gives it: a new reference, or
// null with an exception pending. On an exact module the generic look-up ends
// in the module's dict (the module type defines no such attribute and, being
// static, cannot gain one). While that dict has only exact str keys, finding
// the name there is exactly the host's access, so the result is cached on the
// dict's stamp; any other key could compare differently next time.
inline PyObject *get_module_attribute(PyObject *object, PyObject *name,
                                      ModuleAttributeCache &cache) noexcept {
#ifdef Py_GIL_DISABLED
  PyObject *cached;
  {
    CacheLock lock;
    cached = Py_XNewRef(cached_module_attribute(object, cache));
  }
  if (cached != nullptr) return cached;
#else
  PyObject *cached = cached_module_attribute(object, cache);
  if (cached != nullptr) return Py_NewRef(cached);
#endif
  return get_module_attribute_searching(object, name, cache);
}

// Appends an entry ("tav/version", label, py_line) to the pending exception's
// traceback. Reports nothing; see the .cpp for the rare ways it can fail.
void add_traceback_entry(Label label, int py_line) noexcept;

// Module-level name look-up and traceback entries.
#pragma once

#include <stdint.h>

#include "module/state.h"

// One place in the code that reads a module-level name. Valid while the
// globals dict keeps the version tag it had after the last search.
struct GlobalLookupCache {
  uint64_t dict_version;       // 0: never searched (no dict carries tag 0)
  PyObject *dict_cached_value; // borrowed: the dict holds it while the tag stands
};

// One place in the code that reads an attribute of a module object: valid
// while that module's dict keeps the version tag it had after the last read.
struct ModuleAttributeCache {
  uint64_t dict_version;
  PyObject *value;  // borrowed: the module's dict holds it while the tag stands
};

// 3.11-only: PEP 509's dict version tag, still a public field of the dict.
// Tags are unique across all dicts of the process and change with every
// insertion, replacement or deletion.
inline uint64_t dict_version_tag(PyObject *dict) noexcept {
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}

// 3.11-only: the head of a dict's keys object (Include/internal/pycore_dict.h).
// Its kind tells whether every key is an exact str; the host keeps it so.
struct DictKeysHead311 {
  Py_ssize_t dk_refcnt;
  uint8_t dk_log2_size;
  uint8_t dk_log2_index_bytes;
  uint8_t dk_kind;  // DICT_KEYS_GENERAL (0), _UNICODE (1) or _SPLIT (2)
};

// Whether every key of the dict is an exact str: then a look-up compares
// keys by value and can run no Python code.
inline bool dict_has_only_str_keys(PyObject *dict) noexcept {
  constexpr uint8_t dict_keys_general = 0;
  auto *keys = reinterpret_cast<DictKeysHead311 *>(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
  return keys->dk_kind != dict_keys_general;
}

// 3.11-only: the hash a str carries once it has been computed (-1 before).
inline Py_hash_t cached_hash(PyObject *str) noexcept {
  return reinterpret_cast<PyASCIIObject *>(str)->hash;
}

// 3.11-only: the head of a module object (Include/internal/
// pycore_moduleobject.h); PyModule_GetDict would cost a call on the call path.
struct ModuleHead311 {
  PyObject_HEAD
  PyObject *md_dict;
  PyModuleDef *md_def;
  void *md_state;
};

inline PyObject *module_dict(PyObject *module) noexcept {
  return reinterpret_cast<ModuleHead311 *>(module)->md_dict;
}

// The module's state block (what PyModule_GetState returns).
inline void *module_state_block(PyObject *module) noexcept {
  return reinterpret_cast<ModuleHead311 *>(module)->md_state;
}

// 3.11-only: the thread's handled exception, what sys.exc_info() reports, is
// the exception value at the top of its exception stack (PyThreadState's
// exc_info; the type and traceback follow from the value). Reading and
// writing it directly costs no calls on the import path.
inline PyObject *&handled_exception_slot() noexcept {
  return PyThreadState_Get()->exc_info->exc_value;
}

// The searching halves of the look-ups below, taken when a cache is stale.
PyObject *get_module_global_searching(PyObject *name, GlobalLookupCache &site) noexcept;
PyObject *get_module_attribute_searching(PyObject *object, PyObject *name,
                                         ModuleAttributeCache &site) noexcept;
// The built-in `name`: a new reference, or null with NameError (or the
// look-up's error).
PyObject *get_builtin(PyObject *name) noexcept;

// The object bound to `name` in the module's globals, else among the
// built-ins: a new reference, or null with NameError (or the look-up's error).
// While the globals are unchanged this costs one tag comparison.
inline PyObject *get_module_global(PyObject *name, GlobalLookupCache &site) noexcept {
  if (site.dict_version != dict_version_tag(module_state.globals_dict)) {
    return get_module_global_searching(name, site);
  }
  if (site.dict_cached_value != nullptr) return Py_NewRef(site.dict_cached_value);
  return get_builtin(name);  // built-ins are never cached
}

// object.name, as the host's attribute access gives it: a new reference, or
// null with an exception pending. On an exact module the generic look-up ends
// in the module's dict (the module type defines no such attribute and, being
// static, cannot gain one). While that dict has only exact str keys, finding
// the name there is exactly the host's access, so the result is cached on the
// dict's tag; any other key could compare differently next time.
inline PyObject *get_module_attribute(PyObject *object, PyObject *name,
                                      ModuleAttributeCache &site) noexcept {
  if (Py_IS_TYPE(object, &PyModule_Type) && site.value != nullptr &&
      site.dict_version == dict_version_tag(module_dict(object))) {
    return Py_NewRef(site.value);
  }
  return get_module_attribute_searching(object, name, site);
}

// Appends an entry ("tav/version", label, py_line) to the pending exception's
// traceback. Reports nothing; see the .cpp for the rare ways it can fail.
void add_traceback_entry(Label label, int py_line) noexcept;

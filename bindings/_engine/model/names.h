// Interned attribute and key names for hot paths: PyObject_GetAttrString and
// PyDict_GetItemString build and hash a new str on every call, which costs
// more than the lookups themselves in small validators.
#pragma once

#include "common/ref.h"

namespace zz::engine::model {

// One interned str per literal, made on first use and kept for the process
// (the module cannot be loaded into a second interpreter).
struct Name {
  const char* text;
  PyObject* obj = nullptr;
  // Borrowed; NULL with an exception set when it could not be made.
  PyObject* get() noexcept {
    if (obj == nullptr) obj = PyUnicode_InternFromString(text);
    return obj;
  }
};

// obj.<name>, a new reference or empty with an exception set.
inline Ref attr(PyObject* obj, Name& name) {
  PyObject* n = name.get();
  return n ? Ref(PyObject_GetAttr(obj, n)) : Ref();
}

// d[name] of a dict as a new reference; empty with SystemError (or the
// lookup's error) when missing.
Ref item(PyObject* d, Name& name);

}  // namespace zz::engine::model

// ZZ_NAME("text"): the interned str for a literal, as a zz::engine::model::Name&.
#define ZZ_NAME(lit)                                \
  ([]() -> ::zz::engine::model::Name& {             \
    static ::zz::engine::model::Name zz_name_{lit}; \
    return zz_name_;                                \
  }())

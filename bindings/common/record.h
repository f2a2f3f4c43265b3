// Native record types: immutable (or checked-mutable) value classes whose
// fields come from a table.
//
// A record type is a heap type laid out as the object header followed by one
// object pointer per field. It offers, from one table:
//   - construction by position or keyword (the argument parser's errors),
//     with per-field tests (Record, Tuple, Bool kinds), then, when the table
//     says so, `__post_init__` called through an ordinary method lookup so a
//     subclass's own override runs;
//   - read-only field attributes (or setters that apply the same tests, and
//     a deletion rule per field);
//   - `==`/`!=` field by field in declaration order between objects of
//     exactly the same class, with no identity shortcut (so arrays keep
//     numpy's truth-value error); ordering comparisons are unsupported;
//   - hash of the tuple of the field values (or unhashable);
//   - repr "Name(field=value, ...)" with a per-thread recursion guard;
//   - `__match_args__`, `__dataclass_fields__`, `__dataclass_params__`
//     and the constructor's `__signature__` (attach_dataclass_metadata), so
//     `dataclasses.fields`/`replace`, `inspect.signature` and pattern
//     matching work;
//   - GC support; subclassable; no instance dict and no weak references.
//
// Usage:
//   static record::Spec spec{.name = "pkg.mod.Thing",
//                            .fields = {{.name = "a", .annotation = "int"}}};
//   Ref type = record::create_type(module, spec);        // before imports
//   record::attach_dataclass_metadata(type.get());      // any time later
//   Ref obj = record::make(type.get(), {value_a});      // from C++
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ref.h"

namespace zz::record {

enum class FieldKind : uint8_t {
  Any,     // stored unchanged
  Record,  // instance of `type` (or a subclass) or None; else "Cannot convert %.200s to %.200s"
  Tuple,   // exactly tuple, or None; else "Expected tuple, got %.200s"
  Bool,    // any value, stored as its truth value (True/False)
  Int,     // int or None; another number converted with int(); else "Expected int, got %.200s"
  Dict,    // exactly dict, or None; else "Expected dict, got %.200s"
  List,    // exactly list, or None; else "Expected list, got %.200s"
};

// What `del record.field` does on a writable field.
enum class Deletion : uint8_t {
  Refuse,          // AttributeError "cannot delete attribute '<field>'"
  ToNone,          // the field becomes None
  NotImplemented,  // NotImplementedError "__del__"
};

struct Field {
  const char* name;
  const char* annotation;  // annotation text recorded for the field
  FieldKind kind = FieldKind::Any;
  const StaticRef* type = nullptr;       // FieldKind::Record: the expected class
  Ref (*default_value)() = nullptr;      // makes the default once; nullptr: required
  bool writable = false;                 // setter applying the field's test
  Deletion deletion = Deletion::Refuse;  // writable fields only
  // A new default for every record (dict or list, say); takes precedence
  // over default_value. The class is called without arguments.
  PyTypeObject* default_factory = nullptr;
};

struct Spec {
  const char* name;           // full dotted name, e.g. "zedozevaza.bindings._engine.Slots"
  std::vector<Field> fields;  // declaration order; do not change after create_type
  bool post_init = false;     // construction ends with self.__post_init__()
  bool hashable = true;       // false: hash() raises "unhashable type"
  bool frozen = true;         // what __dataclass_params__ reports
  // Filled by create_type.
  StaticRef defaults{};  // tuple: one default or NULL entry per field
};

// Creates the heap type for `spec` (module-bound). `base` is NULL or a record
// type created from a spec with the same fields (the subclass shares them).
// Throws PyError.
Ref create_type(PyObject* module, Spec& spec, PyObject* base = nullptr);

// Sets `__match_args__`, `__dataclass_fields__`, `__dataclass_params__`
// (frozen, eq, init, repr, match_args) and `__signature__` on a record type.
// Throws PyError.
void attach_dataclass_metadata(PyObject* type);

// The spec of a record type or of any subclass of one; NULL otherwise.
const Spec* spec_of(PyTypeObject* type) noexcept;

// Borrowed value of field `i` (NULL only on a half-built object).
inline PyObject* field(PyObject* self, size_t i) noexcept {
  return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + sizeof(PyObject))[i];
}

// Builds a record of `type` from one value per field, in declaration order
// (NULL entries take the field's default). For a record type itself this
// runs the field tests and __post_init__ exactly as a call would; for any
// other class (a Python subclass) it calls the class with keywords, so its
// own constructor runs. Throws PyError.
Ref make(PyObject* type, std::initializer_list<PyObject*> values);

// As make, but skips __post_init__ when `type` is a record type whose
// `__post_init__` attribute is still `expected` (the validation the caller
// knows the values pass by construction). Any other class, or a replaced
// __post_init__, goes through make.
Ref make_prevalidated(PyObject* type, std::initializer_list<PyObject*> values, PyObject* expected);

}  // namespace zz::record

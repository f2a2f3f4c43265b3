// Resolutions: a string enumeration ordered from finest to coarsest.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/names.h"
#include "_engine/model/records.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// list(Resolution).index(self), the slow and literal way.
Py_ssize_t index_by_iteration(PyObject* cls, PyObject* self) {
  Ref members(PySequence_List(cls));
  if (!members) return -1;
  const Py_ssize_t n = PyList_GET_SIZE(members.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* m = PyList_GET_ITEM(members.get(), i);
    int eq = m == self ? 1 : PyObject_RichCompareBool(m, self, Py_EQ);
    if (eq < 0) return -1;
    if (eq) return i;
  }
  Ref r(PyObject_Repr(self));
  if (r) PyErr_Format(PyExc_ValueError, "%U is not in list", r.get());
  return -1;
}

}  // namespace

namespace model {

Py_ssize_t resolution_index(PyObject* self) {
  Ref cls = item(module_dict(), ZZ_NAME("Resolution"));
  if (!cls) return -1;
  // A member of the class: its position among _member_names_ is its position
  // in iteration order (members are unique, so no alias can come first).
  if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(cls.get())) {
    Ref names = attr(cls.get(), ZZ_NAME("_member_names_"));
    Ref name = names ? attr(self, ZZ_NAME("_name_")) : Ref();
    if (!name) return -1;
    if (PyList_CheckExact(names.get()) && PyUnicode_CheckExact(name.get())) {
      const Py_ssize_t n = PyList_GET_SIZE(names.get());
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* candidate = PyList_GET_ITEM(names.get(), i);
        if (candidate == name.get() || PyUnicode_Compare(candidate, name.get()) == 0) return i;
      }
    }
  }
  return index_by_iteration(cls.get(), self);
}

}  // namespace model

namespace {

PyObject* resolution_index(Args& a) {
  Py_ssize_t i = model::resolution_index(a.self);
  return i < 0 ? nullptr : PyLong_FromSsize_t(i);
}

// Resolution(other): a member stays itself, a value text becomes its member,
// anything else raises the enumeration's ValueError.
Ref as_member(PyObject* other) {
  Ref cls = item(module_dict(), ZZ_NAME("Resolution"));
  if (!cls) return cls;
  if (Py_TYPE(other) == reinterpret_cast<PyTypeObject*>(cls.get())) return Ref::borrow(other);
  return Ref(PyObject_CallOneArg(cls.get(), other));
}

template <int Op>
PyObject* compare(Args& a) {
  Ref other = as_member(a[0]);
  if (!other) return nullptr;
  Py_ssize_t l = model::resolution_index(a.self);
  if (l < 0) return nullptr;
  Py_ssize_t r = model::resolution_index(other.get());
  if (r < 0) return nullptr;
  bool result = Op == Py_LT ? l < r : Op == Py_LE ? l <= r : Op == Py_GT ? l > r : l >= r;
  return Py_NewRef(result ? Py_True : Py_False);
}

PyObject* resolution_hash(Args& a) {
  // `value` is enum's property over the member's _value_.
  Ref value = attr(a.self, ZZ_NAME("_value_"));
  if (!value) return nullptr;
  Py_hash_t h = PyObject_Hash(value.get());
  if (h == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(h);
}

PyObject* as_relativedelta(Args& a) {
  static const char* const kKeywords[] = {"minutes", "hours", "days", "weeks", "months", "years"};
  static const int kAmounts[] = {15, 1, 1, 1, 1, 1};
  Py_ssize_t i = model::resolution_index(a.self);
  if (i < 0) return nullptr;
  if (i >= 6) {
    PyErr_SetString(PyExc_KeyError, "resolution without a period");
    return nullptr;
  }
  Ref rd = lookup(module_dict(), "relativedelta"), amount = integer(kAmounts[i]);
  if (!rd || !amount) return nullptr;
  return call(rd, kw(kKeywords[i], amount)).release();
}

Param other_param() { return {.name = "other", .annotation = "object"}; }

FunctionSpec kIndex{.name = "_index", .impl = resolution_index, .returns = "int", .binding = Binding::Method};
FunctionSpec kLt{.name = "__lt__",
                 .impl = compare<Py_LT>,
                 .params = {other_param()},
                 .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kLe{.name = "__le__",
                 .impl = compare<Py_LE>,
                 .params = {other_param()},
                 .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kGt{.name = "__gt__",
                 .impl = compare<Py_GT>,
                 .params = {other_param()},
                 .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kGe{.name = "__ge__",
                 .impl = compare<Py_GE>,
                 .params = {other_param()},
                 .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kHash{.name = "__hash__", .impl = resolution_hash, .returns = "int", .binding = Binding::Method};
FunctionSpec kAsRelativedelta{.name = "as_relativedelta",
                              .impl = as_relativedelta,
                              .returns = "relativedelta",
                              .binding = Binding::Method};

StaticRef g_resolution_hash;  // the __hash__ function this module made

}  // namespace

namespace model {

bool resolution_hash_is_native(PyObject* resolution) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(resolution));
  Ref cls = item(module_dict(), ZZ_NAME("Resolution"));
  if (!cls) {
    PyErr_Clear();
    return false;
  }
  if (type != cls.get() || !g_resolution_hash) return false;
  Ref ns(PyType_GetDict(reinterpret_cast<PyTypeObject*>(type)));
  PyObject* key = ZZ_NAME("__hash__").get();
  PyObject* fn = ns && key ? PyDict_GetItemWithError(ns.get(), key) : nullptr;
  if (!fn) PyErr_Clear();
  return fn != nullptr && fn == g_resolution_hash.get();
}

}  // namespace model

bool define_Resolution(PyObject* d) {
  bool ok = define_enum(
      d, EnumSpec{.name = "Resolution",
                  .members = {{"QUARTER_HOURLY", "quarter_hourly"},
                              {"HOURLY", "hourly"},
                              {"DAILY", "daily"},
                              {"WEEKLY", "weekly"},
                              {"MONTHLY", "monthly"},
                              {"YEARLY", "yearly"}},
                  .body = {method(kIndex), method(kLt, Decorator::Override), method(kLe, Decorator::Override),
                           method(kGt, Decorator::Override), method(kGe, Decorator::Override),
                           method(kHash, Decorator::Override), method(kAsRelativedelta)}});
  if (!ok) return false;
  Ref cls = item(d, ZZ_NAME("Resolution"));
  Ref ns = cls ? Ref(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.get()))) : Ref();
  Ref fn = ns ? Ref::borrow(PyDict_GetItemString(ns.get(), "__hash__")) : Ref();
  if (!fn) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "Resolution.__hash__ missing");
    return false;
  }
  g_resolution_hash.set(std::move(fn));
  return true;
}

}  // namespace zz::engine

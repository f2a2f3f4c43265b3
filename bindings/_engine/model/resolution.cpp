// Resolutions: a string enumeration ordered from finest to coarsest.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// Position of `self` among the members of the module's Resolution, or -1
// with an exception set (ValueError as list.index gives it).
Py_ssize_t index_of(PyObject* self) {
  Ref cls = lookup(module_dict(), "Resolution");
  if (!cls) return -1;
  Ref members(PySequence_List(cls.get()));
  if (!members) return -1;
  const Py_ssize_t n = PyList_GET_SIZE(members.get());
  // Identity first: members are unique, so this is list.index's answer.
  for (Py_ssize_t i = 0; i < n; ++i)
    if (PyList_GET_ITEM(members.get(), i) == self) return i;
  for (Py_ssize_t i = 0; i < n; ++i) {
    int eq = PyObject_RichCompareBool(PyList_GET_ITEM(members.get(), i), self, Py_EQ);
    if (eq < 0) return -1;
    if (eq) return i;
  }
  Ref r(PyObject_Repr(self));
  if (r) PyErr_Format(PyExc_ValueError, "%U is not in list", r.get());
  return -1;
}

PyObject* resolution_index(Args& a) {
  Py_ssize_t i = index_of(a.self);
  return i < 0 ? nullptr : PyLong_FromSsize_t(i);
}

// Resolution(other): a member stays itself, a value text becomes its member,
// anything else raises the enumeration's ValueError.
Ref as_member(PyObject* other) {
  Ref cls = lookup(module_dict(), "Resolution");
  if (!cls) return cls;
  if (Py_TYPE(other) == reinterpret_cast<PyTypeObject*>(cls.get())) return Ref::borrow(other);
  return Ref(PyObject_CallOneArg(cls.get(), other));
}

template <int Op>
PyObject* compare(Args& a) {
  Ref other = as_member(a[0]);
  if (!other) return nullptr;
  Py_ssize_t l = index_of(a.self);
  if (l < 0) return nullptr;
  Py_ssize_t r = index_of(other.get());
  if (r < 0) return nullptr;
  bool result = Op == Py_LT ? l < r : Op == Py_LE ? l <= r : Op == Py_GT ? l > r : l >= r;
  return Py_NewRef(result ? Py_True : Py_False);
}

PyObject* resolution_hash(Args& a) {
  Ref value = getattr(a.self, "value");
  if (!value) return nullptr;
  Py_hash_t h = PyObject_Hash(value.get());
  if (h == -1 && PyErr_Occurred()) return nullptr;
  return PyLong_FromSsize_t(h);
}

PyObject* as_relativedelta(Args& a) {
  static const char* const kKeywords[] = {"minutes", "hours", "days", "weeks", "months", "years"};
  static const int kAmounts[] = {15, 1, 1, 1, 1, 1};
  Py_ssize_t i = index_of(a.self);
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
FunctionSpec kLt{.name = "__lt__", .impl = compare<Py_LT>, .params = {other_param()}, .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kLe{.name = "__le__", .impl = compare<Py_LE>, .params = {other_param()}, .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kGt{.name = "__gt__", .impl = compare<Py_GT>, .params = {other_param()}, .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kGe{.name = "__ge__", .impl = compare<Py_GE>, .params = {other_param()}, .returns = "bool",
                 .binding = Binding::Method};
FunctionSpec kHash{.name = "__hash__", .impl = resolution_hash, .returns = "int", .binding = Binding::Method};
FunctionSpec kAsRelativedelta{
    .name = "as_relativedelta", .impl = as_relativedelta, .returns = "relativedelta", .binding = Binding::Method};

}  // namespace

bool define_Resolution(PyObject* d) {
  return define_enum(d, EnumSpec{.name = "Resolution",
                                 .members = {{"QUARTER_HOURLY", "quarter_hourly"},
                                             {"HOURLY", "hourly"},
                                             {"DAILY", "daily"},
                                             {"WEEKLY", "weekly"},
                                             {"MONTHLY", "monthly"},
                                             {"YEARLY", "yearly"}},
                                 .body = {method(kIndex), method(kLt, Decorator::Override),
                                          method(kLe, Decorator::Override), method(kGt, Decorator::Override),
                                          method(kGe, Decorator::Override), method(kHash, Decorator::Override),
                                          method(kAsRelativedelta)}});
}

}  // namespace zz::engine

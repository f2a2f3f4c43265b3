// Resolutions: a string enumeration ordered from finest to coarsest.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/records.h"
#include "_engine/state.h"
#include "common/call.h"

namespace zz::engine {
namespace {

using namespace model;

// list(Resolution).index(self), the slow and literal way.
Py_ssize_t index_by_iteration(PyObject* cls, PyObject* self) {
  // The list holds its own references, which keeps the borrowed `m` alive while an __eq__ runs.
  Ref members = check(PySequence_List(cls));
  const Py_ssize_t n = PyList_GET_SIZE(members.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* m = PyList_GET_ITEM(members.get(), i);
    // Equality also accepts texts: "hourly" equals the member HOURLY, so it yields 1. A failed
    // comparison gives -1, which check_status turns into an exception.
    int eq = m == self ? 1 : PyObject_RichCompareBool(m, self, Py_EQ);
    check_status(eq);
    if (eq) return i;
  }
  Ref r = check(PyObject_Repr(self));
  PyErr_Format(PyExc_ValueError, "%U is not in list", r.get());
  throw PyError{};
}

}  // namespace

namespace model {

// Returns the position in declaration order, so DAILY gives 2. The quick path applies to exact
// members with an exact list of names and an exact str name; anything else falls through to the
// slow search, which raises ValueError when nothing is equal.
Py_ssize_t resolution_index(PyObject* self) {
  Ref cls = Ref::borrow(global(names::Resolution));
  // A member of the class: its position among _member_names_ is its position
  // in iteration order (members are unique, so no alias can come first).
  if (Py_TYPE(self) == reinterpret_cast<PyTypeObject*>(cls.get())) {
    Ref names = attr(cls.get(), names::enum_member_names);
    Ref name = attr(self, names::enum_name);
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

// The model:: prefix is required, because the bare name would find this wrapper instead of the
// function that takes a PyObject*.
PyObject* resolution_index(Args& a) {
  return check(PyLong_FromSsize_t(model::resolution_index(a.self))).release();
}

FunctionSpec kIndex{.name = "_index", .impl = resolution_index, .returns = "int", .binding = Binding::Method};

// Resolution(other): a member stays itself, a value text becomes its member,
// anything else raises the enumeration's ValueError.
Ref as_member(PyObject* other) {
  Ref cls = Ref::borrow(global(names::Resolution));
  if (Py_TYPE(other) == reinterpret_cast<PyTypeObject*>(cls.get())) return Ref::borrow(other);
  return check(PyObject_CallOneArg(cls.get(), other));
}

// Orders by position instead of str's alphabetical order: HOURLY < DAILY is 1 < 2, so True, while
// "hourly" < "daily" is False as text. `other` may also be a value text, so HOURLY < "weekly" is 1
// < 3. An unknown text raises ValueError instead of returning NotImplemented.
template <int Op>
PyObject* compare(Args& a) {
  auto [other] = a.unpack<1>();
  Ref member = as_member(other);
  Py_ssize_t l = model::resolution_index(a.self);
  Py_ssize_t r = model::resolution_index(member.get());
  bool result = Op == Py_LT ? l < r : Op == Py_LE ? l <= r : Op == Py_GT ? l > r : l >= r;
  return Py_NewRef(result ? Py_True : Py_False);
}

template <int Op>
FunctionSpec comparison(const char* name) {
  return {.name = name,
          .impl = compare<Op>,
          .params = {{.name = "other", .annotation = "object"}},
          .returns = "bool",
          .binding = Binding::Method};
}

// These specs need static storage, since the method table in define_Resolution keeps pointers to
// them.
FunctionSpec kLt = comparison<Py_LT>("__lt__");
FunctionSpec kLe = comparison<Py_LE>("__le__");
FunctionSpec kGt = comparison<Py_GT>("__gt__");
FunctionSpec kGe = comparison<Py_GE>("__ge__");

// Hashes the value text, so HOURLY and the equal str "hourly" have the same hash and find each
// other in dicts and sets.
PyObject* resolution_hash(Args& a) {
  // `value` is enum's property over the member's _value_.
  Ref value = attr(a.self, names::enum_value);
  Py_hash_t h = PyObject_Hash(value.get());
  if (h == -1 && PyErr_Occurred()) throw PyError{};
  return check(PyLong_FromSsize_t(h)).release();
}

FunctionSpec kResolutionHash{
    .name = "__hash__", .impl = resolution_hash, .returns = "int", .binding = Binding::Method};

PyObject* as_relativedelta(Args& a) {
  // The two arrays run parallel to the member order: QUARTER_HOURLY, index 0, gives minutes=15,
  // and MONTHLY, index 4, gives months=1. Reordering or inserting members means changing both.
  static const char* const kKeywords[] = {"minutes", "hours", "days", "weeks", "months", "years"};
  static const int kAmounts[] = {15, 1, 1, 1, 1, 1};
  Py_ssize_t i = model::resolution_index(a.self);
  // Guards the array reads below; a member added after YEARLY raises KeyError until the arrays and
  // this bound are extended.
  if (i >= 6) {
    PyErr_SetString(PyExc_KeyError, "resolution without a period");
    throw PyError{};
  }
  Ref amount = integer(kAmounts[i]);
  Ref rd = Ref::borrow(global(names::relativedelta));
  return call(rd, kw(kKeywords[i], amount)).release();
}

FunctionSpec kAsRelativedelta{.name = "as_relativedelta",
                              .impl = as_relativedelta,
                              .returns = "relativedelta",
                              .binding = Binding::Method};

// The class and the __hash__ function this module made.
StaticRef g_resolution_cls, g_resolution_hash;

}  // namespace

namespace model {

bool resolution_hash_is_native(PyObject* resolution) {
  PyTypeObject* type = Py_TYPE(resolution);
  // Before define_Resolution has run, the stored class is empty and the answer is false.
  if (reinterpret_cast<PyObject*>(type) != g_resolution_cls.get() || !g_resolution_hash) return false;
  Ref ns = check(PyType_GetDict(type));
  // Looks in the class's own dict and compares by identity, so a replaced __hash__ gives false
  // even if it computes the same number. NULL without an exception means the entry is gone, which
  // is also false.
  PyObject* fn = PyDict_GetItemWithError(ns.get(), names::dunder_hash.get());
  if (fn == nullptr && PyErr_Occurred()) throw PyError{};
  return fn != nullptr && fn == g_resolution_hash.get();
}

}  // namespace model

// The order of the members is behaviour: the comparisons, _index and as_relativedelta depend on it
// running from finest to coarsest.
void define_Resolution(PyObject* d) {
  define_enum(
      d, EnumSpec{.name = "Resolution",
                  .members = {{"QUARTER_HOURLY", "quarter_hourly"},
                              {"HOURLY", "hourly"},
                              {"DAILY", "daily"},
                              {"WEEKLY", "weekly"},
                              {"MONTHLY", "monthly"},
                              {"YEARLY", "yearly"}},
                  .body = {method(kIndex), method(kLt, Decorator::Override), method(kLe, Decorator::Override),
                           method(kGt, Decorator::Override), method(kGe, Decorator::Override),
                           method(kResolutionHash, Decorator::Override), method(kAsRelativedelta)}});
  // define_enum returns nothing, so the class is read back from `d`.
  PyObject* cls = lookup_global(d, "Resolution").get();
  Ref ns = check(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
  // Taken from the finished class, after decoration, so this is the same object that
  // resolution_hash_is_native will find there later.
  g_resolution_hash.set(Ref::borrow(lookup_global(ns.get(), names::dunder_hash.get()).get()));
  g_resolution_cls.set(Ref::borrow(cls));
}

}  // namespace zz::engine

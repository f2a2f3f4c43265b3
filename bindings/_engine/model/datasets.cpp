// Datasets, levels, ranges and the operand union.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/model/records.h"
#include "_engine/state.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine {
namespace {

using namespace model;

// Delegates to the function that C++ code can also call, so both sides get the same hash for a
// dataset.
PyObject* dataset_hash_impl(Args& a) {
  return check(PyLong_FromSsize_t(model::dataset_hash(a.self))).release();
}

FunctionSpec kDatasetHash{
    .name = "__hash__", .impl = dataset_hash_impl, .returns = "int", .binding = Binding::Method};

// The unit's own `value` supplies the text, so a level of 5.0 whose unit has the value "X" prints
// as "5.0 X". Both parts pass through PyObject_Str because %U accepts only str objects.
PyObject* level_str(Args& a) {
  Ref value = attr(a.self, names::value), unit = attr(a.self, names::unit);
  Ref text = attr(unit.get(), names::value);
  Ref v = check(PyObject_Str(value.get())), u = check(PyObject_Str(text.get()));
  return check(PyUnicode_FromFormat("%U %U", v.get(), u.get())).release();
}

FunctionSpec kLevelStr{.name = "__str__", .impl = level_str, .returns = "str", .binding = Binding::Method};

// The order is checked only in debug mode and when both ends are given. The minimum must be
// strictly smaller: 5.0 and 5.0 fail with "5.0 >= 5.0", and a NaN end fails too, as its comparison
// is false. Pydantic reports the AssertionError as a validation error.
PyObject* validate_range(Args& a) {
  Ref lo = attr(a.self, names::minimum), hi = attr(a.self, names::maximum);
  if (lo.get() == Py_None || hi.get() == Py_None || !debug_enabled()) return Py_NewRef(a.self);
  int ok = PyObject_RichCompareBool(lo.get(), hi.get(), Py_LT);
  // A failed comparison gives -1, which `!ok` would treat as success, so it is handled first.
  check_status(ok);
  if (!ok) {
    Ref l = check(PyObject_Str(lo.get())), h = check(PyObject_Str(hi.get()));
    Ref msg = check(PyUnicode_FromFormat("%U >= %U", l.get(), h.get()));
    PyErr_SetObject(PyExc_AssertionError, msg.get());
    throw PyError{};
  }
  return Py_NewRef(a.self);
}

FunctionSpec kValidateRange{
    .name = "validate_range", .impl = validate_range, .returns = "Range", .binding = Binding::Method};

}  // namespace

namespace model {

// Hashes the tuple (id, resolution, unit), so datasets that agree in these three fields share a
// hash.
Py_hash_t dataset_hash(PyObject* dataset) {
  Ref id = attr(dataset, names::id), res = attr(dataset, names::resolution),
      unit = attr(dataset, names::unit);
  // A tuple's hash depends only on its items' hashes; a Resolution member
  // hashes as its value text, so the text stands in for it without a call
  // into Python.
  if (resolution_hash_is_native(res.get())) {
    Ref value = attr(res.get(), names::enum_value);
    // Only an exact str is swapped in, because a subclass could define its own hash. Otherwise the
    // Resolution member stays in the tuple and is hashed through Python.
    if (PyUnicode_CheckExact(value.get())) res = std::move(value);
  }
  Ref key = tuple({id.get(), res.get(), unit.get()});
  Py_hash_t h = PyObject_Hash(key.get());
  // CPython reserves -1 for a failed hash, for example when an item is unhashable.
  if (h == -1 && PyErr_Occurred()) throw PyError{};
  return h;
}

}  // namespace model

// Frozen, so the fields behind the hash cannot be reassigned while a dataset sits in a set or
// serves as a dict key.
void define_Dataset(PyObject* d) {
  return define_class(
      d,
      ClassSpec{
          .name = "Dataset",
          .bases = {"BaseModel"},
          .body = {
              config("ClassVar[ConfigDict]", {{"frozen", true}}),
              field("id", "str",
                    {{"description",
                      "Identifier for this dataset. For registered datasets this is a globally unique "
                      "slug; for intermediate pipeline results it is a local reference name."}}),
              field("resolution", "Resolution", {{"description", "Temporal resolution of the timeseries."}}),
              field("unit", "Unit", {{"description", "Unit of the timeseries."}}),
              method(kDatasetHash),
          }});
}

void define_Level(PyObject* d) {
  return define_class(
      d, ClassSpec{.name = "Level",
                   .bases = {"BaseModel"},
                   .body = {
                       field("value", "float", {{"description", "The level value."}}),
                       field("unit", "Unit",
                             {{"description",
                               "[Unit](/api-reference/pricebook/models/unit) the value is expressed in."}}),
                       method(kLevelStr),
                   }});
}

// Either end may be left out, and such an open range passes validate_range without a comparison.
void define_Range(PyObject* d) {
  return define_class(d,
                      ClassSpec{.name = "Range",
                                .bases = {"BaseModel"},
                                .body = {
                                    field("minimum", "float | None",
                                          {{"default", nullptr}, {"description", "Minimum level, if any."}}),
                                    field("maximum", "float | None",
                                          {{"default", nullptr}, {"description", "Maximum level, if any."}}),
                                    field("unit", "Unit", {{"description", "Unit of the level."}}),
                                    method(kValidateRange, Decorator::ModelValidatorAfter),
                                }});
}

// A plain union, unlike the condition unions: neither Level nor Dataset has a `type` field to
// choose by.
void define_Operand(PyObject* d) { return bind(d, "Operand", union_of_names(d, {"Level", "Dataset"})); }

}  // namespace zz::engine

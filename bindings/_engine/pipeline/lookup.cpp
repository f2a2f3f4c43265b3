// The record of the function that maps a selector series to tiered levels:
// Lookup.
#include <algorithm>
#include <cmath>
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/record_support.h"
#include "common/call.h"
#include "common/module.h"
#include "common/numpy.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::field;
using model::field_default;
using model::method;

Name kOutput("output"), kUnit("unit"), kTierSelector("tier_selector"), kLevels("levels"),
    kBoundaries("boundaries"), kIndex("index");

PyObject* lookup_input_operands(Args& a) { return operands_of(a.self, {&kTierSelector}); }

FunctionSpec kLookupInputOperands{.name = "input_operands",
                                  .impl = lookup_input_operands,
                                  .returns = kOperandsAnnotation,
                                  .binding = Binding::Method};

// The values of a list of exact floats; false for anything else.
bool float_list(PyObject* x, std::vector<double>& out) {
  if (!PyList_CheckExact(x)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(x);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(x, i);
    if (!PyFloat_CheckExact(v)) return false;
    out[static_cast<size_t>(i)] = PyFloat_AS_DOUBLE(v);
  }
  return true;
}

// One pass over a float64 selector series with strictly ascending
// boundaries free of NaN and one level per tier, where a binary search per
// step finds what numpy's searchsorted does. Empty (no exception) when the
// inputs are anything else.
Ref lookup_fast(PyObject* self, PyObject* selector) {
  Ref series_cls = check(getattr(global("pd"), "Series"));
  if (reinterpret_cast<PyObject*>(Py_TYPE(selector)) != series_cls.get()) return Ref();
  Ref levels_obj = attr(self, kLevels), bounds_obj = attr(self, kBoundaries);
  std::vector<double> levels, bounds;
  if (!float_list(levels_obj.get(), levels) || !float_list(bounds_obj.get(), bounds) ||
      levels.size() != bounds.size() + 1)
    return Ref();
  for (size_t i = 0; i < bounds.size(); ++i)
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) return Ref();
  Ref values = check(call_method(selector, "to_numpy"));
  if (!PyArray_Check(values.get())) return Ref();
  auto* v = reinterpret_cast<PyArrayObject*>(values.get());
  if (PyArray_NDIM(v) != 1 || PyArray_TYPE(v) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(v) || !PyArray_ISALIGNED(v))
    return Ref();
  const npy_intp n = PyArray_DIM(v, 0);
  const npy_intp stride = PyArray_STRIDE(v, 0);
  const char* in = static_cast<const char*>(PyArray_DATA(v));
  Ref out = check(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_FLOAT64));
  double* o = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (npy_intp i = 0; i < n; ++i) {
    const double x = *reinterpret_cast<const double*>(in + i * stride);
    // A value on a boundary belongs to the tier above it.
    o[i] = std::isnan(x) ? x : levels[static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), x) -
                                                          bounds.begin())];
  }
  Ref index = attr(selector, kIndex);
  return new_series(out.get(), index.get());
}

// The level of each step's tier, found with numpy's searchsorted (a value
// on a boundary takes the upper tier); NaN where the selector is missing.
Ref lookup_literal(PyObject* self, PyObject* selector) {
  Ref levels_obj = attr(self, kLevels), bounds_obj = attr(self, kBoundaries);
  Ref bounds = linear::to_float64(bounds_obj.get());
  Ref searchsorted = check(getattr(global("np"), "searchsorted"));
  Ref tiers = check(call(searchsorted, bounds, selector, kw("side", str("right"))));
  Ref levels = linear::to_float64(levels_obj.get());
  Ref looked_up = check(PyObject_GetItem(levels.get(), tiers.get()));
  Ref index = attr(selector, kIndex);
  Ref series_cls = check(getattr(global("pd"), "Series"));
  Ref float_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
  Ref result = check(call(series_cls, looked_up, kw("index", index), kw("dtype", float_type)));
  Ref missing = check(call_method(selector, "isna"));
  Ref nan = floating(NAN);
  check_status(PyObject_SetItem(result.get(), missing.get(), nan.get()));
  return result;
}

PyObject* lookup_compute(Args& a) {
  auto [timeline, tier_selector] = a.unpack<2>();
  (void)timeline;
  Ref fast = lookup_fast(a.self, tier_selector);
  return (fast ? fast : lookup_literal(a.self, tier_selector)).release();
}

FunctionSpec kLookupCompute{
    .name = "compute",
    .impl = lookup_compute,
    .params = {timeline_param("_timeline"), operand_param("tier_selector", "pd.Series")},
    .returns = "pd.Series",
    .binding = Binding::Method};

FunctionSpec kLookupCompile{
    .name = "compile",
    .impl = ZZ_NOT_BUILT("Lookup.compile"),
    .params = {timeline_param("_timeline"), column_param("next_available_col"),
               convex_param("_assume_convex"), operand_param("tier_selector", "VariableSeries")},
    .returns = "FunctionBlock",
    .binding = Binding::Method};

PyObject* lookup_validate(Args& a) {
  Ref levels = attr(a.self, kLevels), boundaries = attr(a.self, kBoundaries);
  if (debug_enabled()) {
    const Py_ssize_t n_levels = PyObject_Length(levels.get());
    if (n_levels < 0) throw PyError{};
    const Py_ssize_t n_bounds = PyObject_Length(boundaries.get());
    if (n_bounds < 0) throw PyError{};
    if (n_levels != n_bounds + 1)
      fail_assertion(check(PyUnicode_FromFormat(
          "len(levels) must be len(boundaries) + 1, got %zd levels and %zd boundaries", n_levels, n_bounds)));
    // Strictly ascending means equal to the sorted list of its distinct values.
    Ref distinct = check(PySet_New(boundaries.get()));
    Ref sorted = check(PySequence_List(distinct.get()));
    check_status(PyList_Sort(sorted.get()));
    if (!compare(boundaries.get(), sorted.get(), Py_EQ))
      fail_assertion(check(PyUnicode_FromString("Boundaries must be in strictly ascending order")));
  }
  Ref selector = attr(a.self, kTierSelector), output = attr(a.self, kOutput);
  assert_resolutions_match({selector.get(), output.get()});
  if (debug_enabled()) {
    Ref out_unit = attr(output.get(), kUnit), unit = attr(a.self, kUnit);
    if (compare(out_unit.get(), unit.get(), Py_NE)) {
      Ref o = value_text(out_unit.get()), u = value_text(unit.get());
      fail_assertion(check(
          PyUnicode_FromFormat("Lookup output unit (%U) must match lookup unit (%U)", o.get(), u.get())));
    }
  }
  return return_self(a);
}

FunctionSpec kLookupValidate{
    .name = "_validate", .impl = lookup_validate, .returns = "Lookup", .binding = Binding::Method};

}  // namespace

bool define_Lookup(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Lookup",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['lookup']", "lookup"),
                                              field("tier_selector", "Dataset"),
                                              field("levels", "list[float]", {{"min_length", 2}}),
                                              field("boundaries", "list[float]", {{"min_length", 1}}),
                                              field("unit", "Unit"),
                                              field("output", "Dataset"),
                                              method(kLookupInputOperands),
                                              method(kLookupCompute),
                                              method(kLookupCompile),
                                              method(kLookupValidate, Decorator::ModelValidatorAfter),
                                          }});
}

}  // namespace zz::engine

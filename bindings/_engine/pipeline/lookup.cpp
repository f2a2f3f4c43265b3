// The record of the function that maps a selector series to tiered levels:
// Lookup.
#include <algorithm>
#include <cmath>
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/compile_helpers.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/pipeline/relation_batches.h"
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

PyObject* lookup_input_operands(Args& a) { return operands_of(a.self, {&names::tier_selector}); }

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
  Ref series_cls = pd("Series");
  if (reinterpret_cast<PyObject*>(Py_TYPE(selector)) != series_cls.get()) return Ref();
  Ref levels_obj = attr(self, names::levels), bounds_obj = attr(self, names::boundaries);
  std::vector<double> levels, bounds;
  if (!float_list(levels_obj.get(), levels) || !float_list(bounds_obj.get(), bounds) ||
      levels.size() != bounds.size() + 1)
    return Ref();
  for (size_t i = 0; i < bounds.size(); ++i)
    if (std::isnan(bounds[i]) || (i > 0 && !(bounds[i - 1] < bounds[i]))) return Ref();
  Ref values = call_method(selector, "to_numpy");
  if (!PyArray_Check(values.get())) return Ref();
  auto* v = reinterpret_cast<PyArrayObject*>(values.get());
  if (PyArray_NDIM(v) != 1 || PyArray_TYPE(v) != NPY_FLOAT64 || !PyArray_ISNOTSWAPPED(v) ||
      !PyArray_ISALIGNED(v))
    return Ref();
  const npy_intp n = PyArray_DIM(v, 0);
  const npy_intp stride = PyArray_STRIDE(v, 0);
  const char* in = static_cast<const char*>(PyArray_DATA(v));
  Ref out = check(PyArray_SimpleNew(1, const_cast<npy_intp*>(&n), NPY_FLOAT64));
  double* o = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (npy_intp i = 0; i < n; ++i) {
    const double x = *reinterpret_cast<const double*>(in + i * stride);
    // A value on a boundary belongs to the tier above it.
    o[i] =
        std::isnan(x)
            ? x
            : levels[static_cast<size_t>(std::upper_bound(bounds.begin(), bounds.end(), x) - bounds.begin())];
  }
  Ref index = attr(selector, names::index);
  return new_series(out.get(), index.get());
}

// The level of each step's tier, found with numpy's searchsorted (a value
// on a boundary takes the upper tier); NaN where the selector is missing.
Ref lookup_literal(PyObject* self, PyObject* selector) {
  Ref levels_obj = attr(self, names::levels), bounds_obj = attr(self, names::boundaries);
  Ref bounds = linear::to_float64(bounds_obj.get());
  Ref searchsorted = np("searchsorted");
  Ref tiers = call(searchsorted, bounds, selector, kw("side", str("right")));
  Ref levels = linear::to_float64(levels_obj.get());
  Ref looked_up = check(PyObject_GetItem(levels.get(), tiers.get()));
  Ref index = attr(selector, names::index);
  Ref series_cls = pd("Series");
  Ref float_type = Ref::borrow(reinterpret_cast<PyObject*>(&PyFloat_Type));
  Ref result = call(series_cls, looked_up, kw("index", index), kw("dtype", float_type));
  Ref missing = call_method(selector, "isna");
  Ref nan = floating(NAN);
  check_status(PyObject_SetItem(result.get(), missing.get(), nan.get()));
  return result;
}

PyObject* lookup_compute(Args& a) {
  [[maybe_unused]] auto [timeline, tier_selector] = a.unpack<2>();
  Ref fast = lookup_fast(a.self, tier_selector);
  return (fast ? fast : lookup_literal(a.self, tier_selector)).release();
}

FunctionSpec kLookupCompute{
    .name = "compute",
    .impl = lookup_compute,
    .params = {timeline_param("_timeline"), operand_param("tier_selector", "pd.Series")},
    .returns = "pd.Series",
    .binding = Binding::Method};

// The tiers as float64 arrays: each tier's level and its closed interval
// [b_prev, b_next], the first and last reaching to -inf and +inf.
struct Tiers {
  Ref levels, b_prev, b_next;
};

Tiers tiers_of(PyObject* self) {
  Ref levels = attr(self, names::levels), bounds = attr(self, names::boundaries);
  Ref minus_inf = floating(-INFINITY), plus_inf = floating(INFINITY);
  Ref lower = list({minus_inf.get()}), upper = check(PySequence_List(bounds.get()));
  Ref prev = check(PySequence_Concat(lower.get(), bounds.get()));
  check_status(PyList_Append(upper.get(), plus_inf.get()));
  return Tiers{linear::to_float64(levels.get()), linear::to_float64(prev.get()),
               linear::to_float64(upper.get())};
}

// feasible[t, k]: tier k's closed interval meets the selector's bounds at
// step t (b_prev[k] <= ub[t] and b_next[k] >= lb[t]), a T x K bool array.
Ref feasible_tiers(PyObject* lb, PyObject* ub, const Tiers& tiers) {
  PyArrayObject* l = linear::canon(lb, NPY_FLOAT64);
  PyArrayObject* u = l ? linear::canon(ub, NPY_FLOAT64, linear::len1(l)) : nullptr;
  PyArrayObject* p = linear::canon(tiers.b_prev.get(), NPY_FLOAT64);
  PyArrayObject* n = p ? linear::canon(tiers.b_next.get(), NPY_FLOAT64, linear::len1(p)) : nullptr;
  if (u && n) {
    npy_intp dims[2] = {linear::len1(l), linear::len1(p)};
    Ref out = check(PyArray_SimpleNew(2, dims, NPY_BOOL));
    npy_bool* f = linear::data<npy_bool>(out);
    const double *lo = linear::data<double>(l), *hi = linear::data<double>(u);
    const double *bp = linear::data<double>(p), *bn = linear::data<double>(n);
    for (npy_intp t = 0; t < dims[0]; ++t)
      for (npy_intp k = 0; k < dims[1]; ++k) *f++ = bp[k] <= hi[t] && bn[k] >= lo[t];
    return out;
  }
  // The literal form: the tier arrays as a row, the bounds as a column.
  Ref one = integer(1), minus_one = integer(-1);
  Ref row_shape = tuple({one.get(), minus_one.get()}), column_shape = tuple({minus_one.get(), one.get()});
  Ref prev = call_method(tiers.b_prev.get(), "reshape", row_shape);
  Ref next = call_method(tiers.b_next.get(), "reshape", row_shape);
  Ref ub_column = call_method(ub, "reshape", column_shape);
  Ref lb_column = call_method(lb, "reshape", column_shape);
  Ref below = check(PyObject_RichCompare(prev.get(), ub_column.get(), Py_LE));
  Ref above = check(PyObject_RichCompare(next.get(), lb_column.get(), Py_GE));
  return check(PyNumber_And(below.get(), above.get()));
}

Ref take(PyObject* x, PyObject* indexer) { return check(PyObject_GetItem(x, indexer)); }

// Which steps have one possible tier (and which) and which several, with
// the possible (step, tier) pairs of the latter: step by step, tiers
// ascending within a step, as numpy's where lists a matrix's true elements.
struct Choices {
  Ref single_steps, only_tier;  // steps with at most one tier; its column
  Ref multi_steps;              // steps with several
  Ref subset_row, tier, step;   // per pair: position among multi_steps, tier, step
};

// One pass over the feasibility matrix (T x K, as a C-contiguous bool array)
// and its row counts.
Choices choices(PyObject* feasible_obj, PyObject* n_feasible_obj) {
  Ref feasible = check(PyArray_FROMANY(feasible_obj, NPY_BOOL, 2, 2, NPY_ARRAY_CARRAY_RO));
  auto* f = reinterpret_cast<PyArrayObject*>(feasible.get());
  const npy_intp rows = PyArray_DIM(f, 0), cols = PyArray_DIM(f, 1);
  Ref n_feasible = check(PyArray_FROMANY(n_feasible_obj, NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  if (PyArray_DIM(reinterpret_cast<PyArrayObject*>(n_feasible.get()), 0) != rows) {
    PyErr_SetString(PyExc_ValueError, "one tier count per step expected");
    throw PyError{};
  }
  const npy_bool* m = linear::data<npy_bool>(feasible);
  const int64_t* count = linear::data<int64_t>(n_feasible);
  // Sizes first, so that each array is allocated once at its length.
  Py_ssize_t n_multi = 0, n_pairs = 0;
  for (npy_intp t = 0; t < rows; ++t) {
    if (count[t] <= 1) continue;
    ++n_multi;
    for (npy_intp k = 0; k < cols; ++k) n_pairs += m[t * cols + k] != 0;
  }
  using linear::new_array;
  Choices out{new_array(rows - n_multi, NPY_INT64), new_array(rows - n_multi, NPY_INT64),
              new_array(n_multi, NPY_INT64),        new_array(n_pairs, NPY_INT64),
              new_array(n_pairs, NPY_INT64),        new_array(n_pairs, NPY_INT64)};
  int64_t *single = linear::data<int64_t>(out.single_steps), *only = linear::data<int64_t>(out.only_tier);
  int64_t* multi = linear::data<int64_t>(out.multi_steps);
  int64_t *subset_row = linear::data<int64_t>(out.subset_row), *tier = linear::data<int64_t>(out.tier),
          *step = linear::data<int64_t>(out.step);
  int64_t position = 0;
  for (npy_intp t = 0; t < rows; ++t) {
    const npy_bool* row = m + t * cols;
    if (count[t] > 1) {
      for (npy_intp k = 0; k < cols; ++k) {
        if (!row[k]) continue;
        *subset_row++ = position, *tier++ = k, *step++ = t;
      }
      *multi++ = t;
      ++position;
    } else {
      // The first true column, 0 when there is none (argmax of the row).
      npy_intp k = 0;
      while (k < cols && !row[k]) ++k;
      *single++ = t, *only++ = k < cols ? k : 0;
    }
  }
  return out;
}

// One output column per step. Where the selector's bounds leave one tier,
// the output equals its level; elsewhere one binary per possible (step,
// tier) pair picks exactly one tier, the output is the picked level, and
// gated rows keep the selector inside the picked tier's closed interval.
PyObject* lookup_compile(Args& a) {
  [[maybe_unused]] auto [timeline, next_col, convex, x] = a.unpack<4>();
  require_variable_input(x);
  const long long c = as_int(next_col);
  const Tiers tiers = tiers_of(a.self);
  PyObject* lb = linear::fld(x, linear::f::vs_lb);
  PyObject* ub = linear::fld(x, linear::f::vs_ub);
  PyObject* index = linear::fld(x, linear::f::vs_index);
  Ref feasible = feasible_tiers(lb, ub, tiers);
  if (debug_enabled()) {
    Ref some = row_any(feasible.get());
    Ref all = call_method(some.get(), "all");
    const int truth = PyObject_IsTrue(all.get());
    check_status(truth);
    if (!check_assertion(truth,
                         "Lookup: \u2265"
                         "1 feasible tier per step"))
      throw PyError{};
  }
  Ref plus_inf = floating(INFINITY), minus_inf = floating(-INFINITY);
  Ref lowest = where(feasible.get(), tiers.levels.get(), plus_inf.get());
  Ref highest = where(feasible.get(), tiers.levels.get(), minus_inf.get());
  Ref y_lb = row_min(lowest.get()), y_ub = row_max(highest.get());
  PyObject* vs_type = types::VariableSeries.get();
  Ref y = linear::continuous(vs_type, c, y_lb.get(), y_ub.get(), index);
  const Py_ssize_t steps = linear::length(index);
  Ref n_feasible = row_sum(feasible.get());
  const Choices ch = choices(feasible.get(), n_feasible.get());
  Ref single_eq = none();
  if (linear::length(ch.single_steps.get()) > 0) {
    Ref rhs = take(tiers.levels.get(), ch.only_tier.get());
    Ref y_single = linear::gather(y.get(), ch.single_steps.get(), nullptr);
    Ref no_terms = list({});
    single_eq = linear::eq(y_single.get(), no_terms.get(), rhs.get());
  }
  if (linear::length(ch.multi_steps.get()) == 0)
    return function_block(y.get(), nullptr, single_eq.get(), nullptr).release();
  PyObject *multi_steps = ch.multi_steps.get(), *subset_row = ch.subset_row.get(), *tier = ch.tier.get(),
           *step = ch.step.get();
  Ref one = integer(1);
  Ref delta_index = take(index, step);
  Ref delta = linear::binary(vs_type, column_after(c, steps), delta_index.get());
  Ref rhs_one = floating(1.0);
  Ref choice = tuple({delta.get(), subset_row});
  Ref choice_terms = list({choice.get()});
  Ref sigma_eq = linear::sum_per_group(choice_terms.get(), rhs_one.get());
  Ref y_multi = linear::gather(y.get(), multi_steps, nullptr);
  Ref pair_levels = take(tiers.levels.get(), tier);
  Ref output_eq = output_is_sum_per_group(y_multi.get(), delta.get(), subset_row, pair_levels.get());
  Ref x_in_tier = linear::gather(x, step, nullptr);
  Ref pair_prev = take(tiers.b_prev.get(), tier), pair_next = take(tiers.b_next.get(), tier);
  Ref tier_lower = pairwise_max(pair_prev.get(), linear::fld(x_in_tier.get(), linear::f::vs_lb));
  Ref tier_upper = pairwise_min(pair_next.get(), linear::fld(x_in_tier.get(), linear::f::vs_ub));
  Ref lower_terms = list({tier_lower.get()}), upper_terms = list({tier_upper.get()});
  Ref zero = floating(0.0);
  // ge_when (the relation times -1) then le_when, both binding at delta = 1.
  PyObject *xs = x_in_tier.get(), *d = delta.get();
  Ref inequalities = joined_relations(types::InequalitySeries.get(),
                                      {{xs, lower_terms.get(), zero.get(), -1.0, d, one.get()},
                                       {xs, upper_terms.get(), zero.get(), 1.0, d, one.get()}});
  Ref eq_batches = list({single_eq.get(), sigma_eq.get(), output_eq.get()});
  Ref equalities = linear::concatenate(types::EqualitySeries.get(), eq_batches.get());
  Ref auxiliaries = tuple({delta.get()});
  return function_block(y.get(), auxiliaries.get(), equalities.get(), inequalities.get()).release();
}

FunctionSpec kLookupCompile{
    .name = "compile",
    .impl = lookup_compile,
    .params = {timeline_param("_timeline"), column_param("next_available_col"),
               convex_param("_assume_convex"), operand_param("tier_selector", "VariableSeries")},
    .returns = "FunctionBlock",
    .binding = Binding::Method};

PyObject* lookup_validate(Args& a) {
  Ref levels = attr(a.self, names::levels), boundaries = attr(a.self, names::boundaries);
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
  Ref selector = attr(a.self, names::tier_selector), output = attr(a.self, names::output);
  assert_resolutions_match({selector.get(), output.get()});
  if (debug_enabled()) {
    Ref out_unit = attr(output.get(), names::unit), unit = attr(a.self, names::unit);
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

void define_Lookup(PyObject* d) {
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

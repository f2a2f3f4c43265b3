// The record of the function that replaces a series' values at the steps
// where a time condition holds: Mask.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/compile_helpers.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/pipeline/relation_batches.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::field;
using model::field_default;
using model::method;

PyObject* mask_input_operands(Args& a) { return operands_of(a.self, {&names::input, &names::replacement}); }

FunctionSpec kMaskInputOperands{.name = "input_operands",
                                .impl = mask_input_operands,
                                .returns = kOperandsAnnotation,
                                .binding = Binding::Method};

// The input where the condition does not hold or the input is NaN, the
// replacement (matched by label when a series) elsewhere.
Ref mask_compute(Args& a, PyObject* name) {
  auto [timeline, input, replacement] = a.unpack<3>();
  Ref condition = attr(a.self, names::condition);
  Ref mask = linear::to_bool(
      timeline_build_condition_mask(timeline, input, condition.get(), input_resolution(a.self).get()).get());
  if (name && PyFloat_CheckExact(replacement))
    if (Ref fast = where_fast(input, mask.get(), true, true, PyFloat_AS_DOUBLE(replacement), name))
      return fast;
  Ref isna = call_method(input, "isna");
  Ref missing = call_method(isna.get(), "to_numpy");
  Ref unmasked = check(PyNumber_Invert(mask.get()));
  Ref keep_input = check(PyNumber_Or(unmasked.get(), missing.get()));
  Ref result = call_method(input, "where", keep_input, replacement);
  return name ? renamed(result.get(), name) : result;
}

FunctionSpec kMaskCompute{.name = "compute",
                          .impl = unnamed<mask_compute>,
                          .params = {timeline_param("timeline"), operand_param("input", "pd.Series"),
                                     operand_param("replacement", "pd.Series | float")},
                          .returns = "pd.Series",
                          .binding = Binding::Method};

bool has_index(PyObject* x) { return linear::is_variable_series(x) || linear::is_series(x); }

// One operand's side of the rows: its columns when it holds variables, its
// values (moved to the right-hand side) when it holds data.
struct Side {
  const int64_t* cols = nullptr;
  const double* values = nullptr;
  bool read(PyObject* operand, PyObject* values_array, Py_ssize_t n) {
    if (linear::is_variable_series(operand)) {
      PyArrayObject* c = linear::canon(linear::fld(operand, linear::f::vs_cols), NPY_INT64, n);
      cols = c ? linear::data<int64_t>(c) : nullptr;
      return c != nullptr;
    }
    PyArrayObject* v = linear::canon(values_array, NPY_FLOAT64, n);
    values = v ? linear::data<double>(v) : nullptr;
    return v != nullptr;
  }
};

// The rows of eq(y at the masked steps, [replacement there]) followed by
// those of eq(y at the other steps, [input there]), as one batch written in
// one pass instead of gathering both sides of both parts first. Empty (no
// exception) when an array is not canonical or the batch checks of
// EqualitySeries were replaced; the caller then builds the parts.
Ref mask_rows_fast(PyObject* y, PyObject* mask, PyObject* input, PyObject* input_values,
                   PyObject* replacement, PyObject* repl_values) {
  PyArrayObject* m = linear::canon(mask, NPY_BOOL);
  if (!m || !linear::own_batch_checks(types::EqualitySeries.get())) return Ref();
  const Py_ssize_t n = linear::len1(m);
  PyArrayObject* yc = linear::canon(linear::fld(y, linear::f::vs_cols), NPY_INT64, n);
  Side masked, unmasked;
  if (!yc || !masked.read(replacement, repl_values, n) || !unmasked.read(input, input_values, n))
    return Ref();
  const npy_bool* on = linear::data<npy_bool>(m);
  const int64_t* ycols = linear::data<int64_t>(yc);
  Py_ssize_t n_masked = 0;
  for (Py_ssize_t i = 0; i < n; ++i) n_masked += on[i] != 0;
  const Py_ssize_t nnz = n_masked * (masked.cols ? 2 : 1) + (n - n_masked) * (unmasked.cols ? 2 : 1);
  linear::BatchArrays out = linear::new_batch_arrays(nnz, n);
  linear::FpGuard fp;
  int64_t *c = out.c, *r = out.r, row = 0;
  double *v = out.v, *b = out.b;
  for (const auto& [side, want] : {std::pair{&masked, npy_bool{1}}, std::pair{&unmasked, npy_bool{0}}}) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      if ((on[i] != 0) != (want != 0)) continue;
      *c++ = ycols[i], *r++ = row, *v++ = 1.0;
      if (side->cols) {
        *c++ = side->cols[i], *r++ = row, *v++ = -1.0;
        *b++ = 0.0;
      } else {
        // As eq moves a data term: 1.0 * rhs - (-1.0 * 1.0) * value.
        *b++ = 0.0 - (-1.0) * side->values[i];
      }
      ++row;
    }
  }
  if (!fp.clean()) return Ref();
  return linear::make_valid_batch(types::EqualitySeries.get(), out.cols.get(), out.rows.get(),
                                  out.coefs.get(), out.rhs.get());
}

// One new column per input step: tied to the replacement where the condition
// holds and to the input elsewhere, with that operand's bounds (a data value
// v gives [v, v]). Masked rows first, then unmasked rows, each in step order.
PyObject* mask_compile(Args& a) {
  [[maybe_unused]] auto [timeline, next_col, convex, input, replacement] = a.unpack<5>();
  if (!check_assertion(has_index(input), "input has no index")) throw PyError{};
  Ref index = attr(input, names::index);
  Ref condition = attr(a.self, names::condition);
  Ref mask = linear::to_bool(
      timeline_get_condition_mask(timeline, index.get(), condition.get(), input_resolution(a.self).get())
          .get());
  if (debug_enabled() && has_index(replacement)) {
    Ref other = attr(replacement, names::index);
    Ref same = call_method(index.get(), "equals", other);
    const int truth = PyObject_IsTrue(same.get());
    check_status(truth);
    if (!check_assertion(truth, "Mask replacement must share input's index")) throw PyError{};
  }
  auto [input_lb, input_ub] = linear::get_bounds(input, index.get());
  auto [repl_lb, repl_ub] = linear::get_bounds(replacement, index.get());
  Ref y_lb = where(mask.get(), repl_lb.get(), input_lb.get());
  Ref y_ub = where(mask.get(), repl_ub.get(), input_ub.get());
  Ref y =
      linear::continuous(types::VariableSeries.get(), as_int(next_col), y_lb.get(), y_ub.get(), index.get());
  if (Ref rows = mask_rows_fast(y.get(), mask.get(), input, input_lb.get(), replacement, repl_lb.get()))
    return function_block(y.get(), nullptr, rows.get(), nullptr).release();
  // y's own index at the selected steps is the input's, so each side's
  // labels are taken once; both sides' rows go into one batch.
  Ref unmasked = check(PyNumber_Invert(mask.get()));
  Ref zero = floating(0.0);
  std::vector<Ref> keep;
  std::vector<linear::RelationSpec> rows;
  for (auto [selected, other] : {std::pair{mask.get(), replacement}, std::pair{unmasked.get(), input}}) {
    Ref labels = check(PyObject_GetItem(index.get(), selected));
    Ref y_part = linear::gather(y.get(), selected, labels.get());
    Ref other_part = gather(other, selected, labels.get());
    Ref terms = list({other_part.get()});
    rows.push_back({y_part.get(), terms.get(), zero.get(), 1.0});
    keep.insert(keep.end(), {y_part, terms});
  }
  Ref equalities = joined_relations(types::EqualitySeries.get(), rows);
  return function_block(y.get(), nullptr, equalities.get(), nullptr).release();
}

FunctionSpec kMaskCompile{
    .name = "compile",
    .impl = mask_compile,
    .params = {timeline_param("timeline"), column_param("next_available_col"), convex_param("_assume_convex"),
               operand_param("input", kAnyValue), operand_param("replacement", kAnyValue)},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
PyObject* mask_validate(Args& a) {
  Ref input = attr(a.self, names::input), replacement = attr(a.self, names::replacement),
      output = attr(a.self, names::output), condition = attr(a.self, names::condition);
  assert_resolutions_match({input.get(), replacement.get(), output.get()});
  assert_units_match({input.get(), replacement.get(), output.get()});
  Ref in_res = attr(input.get(), names::resolution);
  check_condition_resolution("Mask", condition.get(), in_res.get());
  return return_self(a);
}

FunctionSpec kMaskValidate{
    .name = "_validate", .impl = mask_validate, .returns = "Mask", .binding = Binding::Method};

}  // namespace

void define_Mask(PyObject* d) {
  model::define_class(d, ClassSpec{.name = "Mask",
                                   .bases = {"BaseModel"},
                                   .body = {
                                       field_default("type", "Literal['mask']", "mask"),
                                       field("input", "Dataset"),
                                       field("condition", "TimeCondition"),
                                       field("replacement", "Operand"),
                                       field("output", "Dataset"),
                                       method(kMaskInputOperands),
                                       method(kMaskCompute),
                                       method(kMaskCompile),
                                       method(kMaskValidate, Decorator::ModelValidatorAfter),
                                   }});
  pipeline::register_named_compute(d, "Mask", kMaskCompute, mask_compute);
  pipeline::register_alignment(d, "Mask", pipeline::align_mask);
}

}  // namespace zz::engine

// The record of the function that bounds a series from below, above or both:
// Clip.
#include <cmath>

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

constexpr const char* kDataLimit = "pd.Series | float | None";
constexpr const char* kAnyLimit = "VariableSeries | pd.Series | float | None";

PyObject* clip_input_operands(Args& a) {
  return operands_of(a.self, {&names::input, &names::minimum, &names::maximum});
}

FunctionSpec kClipInputOperands{.name = "input_operands",
                                .impl = clip_input_operands,
                                .returns = kOperandsAnnotation,
                                .binding = Binding::Method};

// The series library's element-wise clip: a None limit bounds nothing, a
// series limit is matched by label, NaN stays NaN.
PyObject* clip_compute(Args& a) {
  [[maybe_unused]] auto [timeline, input, minimum, maximum] = a.unpack<4>();
  return call_method(input, "clip", kw("lower", minimum), kw("upper", maximum)).release();
}

FunctionSpec kClipCompute{
    .name = "compute",
    .impl = clip_compute,
    .params = {timeline_param("_timeline"),
               operand_param("input", "pd.Series"),
               {.name = "minimum", .annotation = kDataLimit, .default_expr = "None", .kw_only = true},
               {.name = "maximum", .annotation = kDataLimit, .default_expr = "None", .kw_only = true}},
    .returns = "pd.Series",
    .binding = Binding::Method};

[[noreturn]] void refuse_input(PyObject* input) {
  raise_incorrect_type("input", reinterpret_cast<PyTypeObject*>(types::VariableSeries.get())->tp_name, input);
  throw PyError{};
}

// One one-sided clip: the maximum (is_max, a lower clip) or minimum (an
// upper clip) of `input` and `limit`. One new column per step bounded by the
// pair's bounds, rows y >= input and y >= limit (or <=), which are exact when
// the objective pushes y towards them. The exact form adds one binary per
// step and gated rows that tie y to input (binary 0) or to limit (binary 1).
struct OneSided {
  Ref y, delta;                            // delta only in the exact form
  std::vector<Ref> keep;                   // what the relations point into
  std::vector<linear::RelationSpec> rows;  // in batch order
};

// Whether a data limit holds `bound` (a float or one value per step).
bool holds(PyObject* values, double bound) {
  if (PyArrayObject* a = linear::canon(values, NPY_FLOAT64)) {
    const double* v = linear::data<double>(a);
    for (Py_ssize_t i = 0, n = linear::len1(a); i < n; ++i)
      if (v[i] == bound) return true;
    return false;
  }
  Ref found = check(PyObject_RichCompare(values, floating(bound).get(), Py_EQ));
  Ref any = call(np("any"), found);
  const int t = PyObject_IsTrue(any.get());
  check_status(t);
  return t != 0;
}

// The limit on the steps of `input`, with a missing limit bounding nothing,
// as compute's clip has it. A variable limit is taken by label, `input`
// standing in where the limit lacks a step (the clip of x by x is x). A data
// limit of -inf below or +inf above is replaced by the input's own bound
// there (the clip of x by its lower bound is x), which keeps the rows and the
// gated rows' coefficients finite.
Ref limit_on_steps(PyObject* input, PyObject* limit, bool is_max) {
  PyObject* index = linear::fld(input, linear::f::vs_index);
  if (linear::is_variable_series(limit)) return variable_at_labels(limit, index, input);
  const double unbounded = is_max ? -INFINITY : INFINITY;
  if (PyFloat_Check(limit) && PyFloat_AS_DOUBLE(limit) != unbounded) return Ref::borrow(limit);
  if (!PyFloat_Check(limit) && !linear::is_series(limit) && !PyArray_Check(limit)) return Ref::borrow(limit);
  Ref values = linear::broadcast(limit, linear::length(index));
  if (!holds(values.get(), unbounded)) return Ref::borrow(limit);
  Ref at_bound = check(PyObject_RichCompare(values.get(), floating(unbounded).get(), Py_EQ));
  PyObject* own = linear::fld(input, is_max ? linear::f::vs_lb : linear::f::vs_ub);
  return where(linear::to_bool(at_bound.get()).get(), own, values.get());
}

OneSided one_sided(PyObject* input, PyObject* limit_operand, long long next_col, bool convex, bool is_max) {
  if (!linear::is_variable_series(input)) refuse_input(input);
  OneSided out;
  PyObject* index = linear::fld(input, linear::f::vs_index);
  const Py_ssize_t steps = linear::length(index);
  Ref limit_ref = limit_on_steps(input, limit_operand, is_max);
  PyObject* limit = limit_ref.get();
  auto [limit_lb, limit_ub] = linear::get_bounds(limit, index);
  auto pair = is_max ? pairwise_max : pairwise_min;
  Ref y_lb = pair(linear::fld(input, linear::f::vs_lb), limit_lb.get());
  Ref y_ub = pair(linear::fld(input, linear::f::vs_ub), limit_ub.get());
  PyObject* vs_type = types::VariableSeries.get();
  out.y = linear::continuous(vs_type, next_col, y_lb.get(), y_ub.get(), index);
  Ref on_input = list({input}), on_limit = list({limit}), zero = floating(0.0);
  // ge is the relation times -1, le as it stands.
  const double sign = is_max ? -1.0 : 1.0;
  PyObject* y = out.y.get();
  out.rows = {{y, on_input.get(), zero.get(), sign}, {y, on_limit.get(), zero.get(), sign}};
  if (!convex) {
    out.delta = linear::binary(vs_type, column_after(next_col, steps), index);
    Ref off = integer(0), on = integer(1);
    // le_when for a lower clip, ge_when for an upper one.
    out.rows.push_back({y, on_input.get(), zero.get(), -sign, out.delta.get(), off.get()});
    out.rows.push_back({y, on_limit.get(), zero.get(), -sign, out.delta.get(), on.get()});
    out.keep.insert(out.keep.end(), {off, on});
  }
  out.keep.insert(out.keep.end(), {on_input, on_limit, zero, limit_ref});
  return out;
}

// The new columns besides the output: the lower clip's output and binaries
// (when there is a lower clip before this one), then this clip's binaries.
Ref auxiliaries_of(const OneSided* lower, const OneSided& upper) {
  std::vector<PyObject*> auxiliaries;
  if (lower) {
    auxiliaries.push_back(lower->y.get());
    if (lower->delta) auxiliaries.push_back(lower->delta.get());
  }
  if (upper.delta) auxiliaries.push_back(upper.delta.get());
  Ref aux = check(PyTuple_New(static_cast<Py_ssize_t>(auxiliaries.size())));
  for (size_t i = 0; i < auxiliaries.size(); ++i)
    PyTuple_SET_ITEM(aux.get(), static_cast<Py_ssize_t>(i), Py_NewRef(auxiliaries[i]));
  return aux;
}

// The block of one clip (`lower` empty) or of the upper clip applied to the
// lower clip's output, as FunctionBlock.then joins them; the rows of both in
// one batch.
Ref clip_block(const OneSided* lower, const OneSided& upper) {
  std::vector<linear::RelationSpec> rows;
  if (lower) rows = lower->rows;
  rows.insert(rows.end(), upper.rows.begin(), upper.rows.end());
  Ref aux = auxiliaries_of(lower, upper);
  Ref inequalities = joined_relations(types::InequalitySeries.get(), rows);
  return function_block(upper.y.get(), aux.get(), nullptr, inequalities.get());
}

PyObject* clip_compile_one_sided(Args& a) {
  auto [input, limit, next_col, convex, is_max] = a.unpack<5>();
  OneSided clip = one_sided(input, limit, as_int(next_col), as_bool(convex), as_bool(is_max));
  return clip_block(nullptr, clip).release();
}

FunctionSpec kClipCompileOneSided{
    .name = "_compile_one_sided",
    .impl = clip_compile_one_sided,
    .params = {instance_param("input", "VariableSeries", types::VariableSeries),
               {.name = "limit", .annotation = "VariableSeries | pd.Series | float"},
               column_param("next_available_col"),
               convex_param("assume_convex"),
               {.name = "is_max", .annotation = "bool", .kind = Kind::Bool, .kw_only = true}},
    .returns = "FunctionBlock",
    .binding = Binding::Method};

// Compile through a subclass's own _compile_one_sided: the blocks joined by
// FunctionBlock.then.
Ref compile_through_methods(PyObject* self, PyObject* input, PyObject* minimum, PyObject* maximum,
                            PyObject* next_col, PyObject* convex) {
  auto one_sided_block = [&](PyObject* operand, PyObject* limit, PyObject* col, bool is_max) {
    return call_method(self, "_compile_one_sided", operand, limit, col, convex,
                       kw("is_max", is_max ? Py_True : Py_False));
  };
  if (minimum == Py_None) {
    if (!check_assertion(maximum != Py_None)) throw PyError{};
    return one_sided_block(input, maximum, next_col, false);
  }
  Ref lower = one_sided_block(input, minimum, next_col, true);
  if (maximum == Py_None) return lower;
  Ref output = getattr(lower, "output"), col = linear::next_available_col(lower.get());
  Ref upper = one_sided_block(output.get(), maximum, col.get(), false);
  return linear::then(lower.get(), upper.get());
}

// A lower clip, an upper clip, or the upper clip of the lower clip's output
// (its columns right after the lower block's).
PyObject* clip_compile(Args& a) {
  [[maybe_unused]] auto [timeline, next_col, convex, input, minimum, maximum] = a.unpack<6>();
  require_variable_input(input);
  const long long c = as_int(next_col);
  const bool assume_convex = as_bool(convex);
  if (!exact_record(a.self, "Clip"))
    return compile_through_methods(a.self, input, minimum, maximum, next_col, convex).release();
  if (minimum != Py_None) {
    OneSided lower = one_sided(input, minimum, c, assume_convex, true);
    if (maximum == Py_None) return clip_block(nullptr, lower).release();
    // The upper clip takes the lower clip's output and the columns after the
    // lower block's (a block without columns numbers nothing).
    Ref lower_columns = function_block(lower.y.get(), auxiliaries_of(nullptr, lower).get(), nullptr, nullptr);
    Ref lower_next = linear::next_available_col(lower_columns.get());
    const long long upper_col = PyLong_AsLongLong(lower_next.get());
    if (upper_col == -1 && PyErr_Occurred()) throw PyError{};
    OneSided upper = one_sided(lower.y.get(), maximum, upper_col, assume_convex, false);
    return clip_block(&lower, upper).release();
  }
  if (!check_assertion(maximum != Py_None)) throw PyError{};
  return clip_block(nullptr, one_sided(input, maximum, c, assume_convex, false)).release();
}

FunctionSpec kClipCompile{
    .name = "compile",
    .impl = clip_compile,
    .params = {timeline_param("_timeline"),
               column_param("next_available_col"),
               convex_param("assume_convex"),
               operand_param("input", kAnyValue),
               {.name = "minimum", .annotation = kAnyLimit, .default_expr = "None", .kw_only = true},
               {.name = "maximum", .annotation = kAnyLimit, .default_expr = "None", .kw_only = true}},
    .returns = "FunctionBlock",
    .binding = Binding::Method};

PyObject* clip_validate(Args& a) {
  Ref input = attr(a.self, names::input), output = attr(a.self, names::output),
      minimum = attr(a.self, names::minimum), maximum = attr(a.self, names::maximum);
  if (minimum.get() == Py_None && maximum.get() == Py_None) {
    PyErr_SetString(PyExc_ValueError, "At least one of minimum or maximum must be provided");
    return nullptr;
  }
  PyObject* operands[4] = {input.get(), output.get()};
  size_t n = 2;
  for (PyObject* bound : {minimum.get(), maximum.get()})
    if (bound != Py_None) operands[n++] = bound;
  assert_resolutions_match(std::span<PyObject* const>(operands, n));
  assert_units_match(std::span<PyObject* const>(operands, n));
  return return_self(a);
}

FunctionSpec kClipValidate{
    .name = "_validate", .impl = clip_validate, .returns = "Clip", .binding = Binding::Method};

}  // namespace

void define_Clip(PyObject* d) {
  model::define_class(d, ClassSpec{.name = "Clip",
                                   .bases = {"BaseModel"},
                                   .body = {
                                       field_default("type", "Literal['clip']", "clip"),
                                       field("input", "Dataset"),
                                       field_default("minimum", "Operand | None", nullptr),
                                       field_default("maximum", "Operand | None", nullptr),
                                       field("output", "Dataset"),
                                       method(kClipInputOperands),
                                       method(kClipCompute),
                                       method(kClipCompile),
                                       method(kClipCompileOneSided),
                                       method(kClipValidate, Decorator::ModelValidatorAfter),
                                   }});
  pipeline::register_alignment(d, "Clip", pipeline::align_clip);
}

}  // namespace zz::engine

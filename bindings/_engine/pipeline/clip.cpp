// The record of the function that bounds a series from below, above or both:
// Clip.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/compile_helpers.h"
#include "_engine/pipeline/record_support.h"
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

Name kInput("input"), kOutput("output"), kMinimum("minimum"), kMaximum("maximum");

constexpr const char* kDataLimit = "pd.Series | float | None";
constexpr const char* kAnyLimit = "VariableSeries | pd.Series | float | None";

PyObject* clip_input_operands(Args& a) { return operands_of(a.self, {&kInput, &kMinimum, &kMaximum}); }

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

// The maximum (is_max, a lower clip) or minimum (an upper clip) of `input`
// and `limit`: one new column per step bounded by the pair's bounds, rows
// y >= input and y >= limit (or <=), which are exact when the objective
// pushes y towards them. The exact form adds one binary per step and gated
// rows that tie y to input (binary 0) or to limit (binary 1).
Ref compile_one_sided(PyObject* input, PyObject* limit, long long next_col, bool convex, bool is_max) {
  if (!linear::is_vs(input)) refuse_input(input);
  PyObject* index = linear::fld(input, linear::f::vs_index);
  const Py_ssize_t steps = linear::length(index);
  auto [limit_lb, limit_ub] = linear::get_bounds(limit, index);
  auto pair = is_max ? pairwise_max : pairwise_min;
  Ref y_lb = pair(linear::fld(input, linear::f::vs_lb), limit_lb.get());
  Ref y_ub = pair(linear::fld(input, linear::f::vs_ub), limit_ub.get());
  PyObject* vs_type = types::VariableSeries.get();
  Ref y = linear::continuous(vs_type, next_col, y_lb.get(), y_ub.get(), index);
  Ref on_input = list({input}), on_limit = list({limit});
  auto relation = is_max ? linear::ge : linear::le;
  Ref first = relation(y.get(), on_input.get(), nullptr), second = relation(y.get(), on_limit.get(), nullptr);
  Ref auxiliaries, batches;
  if (convex) {
    batches = list({first.get(), second.get()});
  } else {
    Ref delta = linear::binary(vs_type, next_col + steps, index);
    auxiliaries = tuple({delta.get()});
    auto gate = is_max ? linear::le_when : linear::ge_when;
    Ref zero = integer(0), one = integer(1);
    Ref to_input = gate(y.get(), on_input.get(), delta.get(), zero.get());
    Ref to_limit = gate(y.get(), on_limit.get(), delta.get(), one.get());
    batches = list({first.get(), second.get(), to_input.get(), to_limit.get()});
  }
  Ref inequalities = linear::concatenate(types::InequalitySeries.get(), batches.get());
  return record::build(types::FunctionBlock.get(), {y.get(), auxiliaries.get(), nullptr, inequalities.get()});
}

PyObject* clip_compile_one_sided(Args& a) {
  [[maybe_unused]] auto [input, limit, next_col, convex, is_max] = a.unpack<5>();
  return compile_one_sided(input, limit, a.as_int(2), a.as_bool(3), a.as_bool(4)).release();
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

// A lower clip, an upper clip, or the upper clip of the lower clip's output
// (its columns right after the lower block's).
PyObject* clip_compile(Args& a) {
  [[maybe_unused]] auto [timeline, next_col, convex, input, minimum, maximum] = a.unpack<6>();
  if (debug_enabled() && !linear::is_vs(input)) {
    PyErr_SetString(PyExc_AssertionError, "no variable operand");
    throw PyError{};
  }
  const long long c = a.as_int(1);
  const bool assume_convex = a.as_bool(2);
  if (minimum != Py_None) {
    Ref lower = compile_one_sided(input, minimum, c, assume_convex, true);
    if (maximum == Py_None) return lower.release();
    Ref lower_next = linear::next_available_col(lower.get());
    const long long upper_col = PyLong_AsLongLong(lower_next.get());
    if (upper_col == -1 && PyErr_Occurred()) throw PyError{};
    Ref upper = compile_one_sided(linear::fld(lower.get(), linear::f::fb_output), maximum, upper_col,
                                  assume_convex, false);
    return linear::then(lower.get(), upper.get()).release();
  }
  if (debug_enabled() && maximum == Py_None) {
    PyErr_SetNone(PyExc_AssertionError);
    throw PyError{};
  }
  return compile_one_sided(input, maximum, c, assume_convex, false).release();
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
  Ref input = attr(a.self, kInput), output = attr(a.self, kOutput), minimum = attr(a.self, kMinimum),
      maximum = attr(a.self, kMaximum);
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

bool define_Clip(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Clip",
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
}

}  // namespace zz::engine

// The record of the function that bounds a series from below, above or both:
// Clip.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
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
  auto [timeline, input, minimum, maximum] = a.unpack<4>();
  (void)timeline;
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

FunctionSpec kClipCompile{
    .name = "compile",
    .impl = ZZ_NOT_BUILT("Clip.compile"),
    .params = {timeline_param("_timeline"),
               column_param("next_available_col"),
               convex_param("assume_convex"),
               operand_param("input", kAnyValue),
               {.name = "minimum", .annotation = kAnyLimit, .default_expr = "None", .kw_only = true},
               {.name = "maximum", .annotation = kAnyLimit, .default_expr = "None", .kw_only = true}},
    .returns = "FunctionBlock",
    .binding = Binding::Method};

FunctionSpec kClipCompileOneSided{
    .name = "_compile_one_sided",
    .impl = ZZ_NOT_BUILT("Clip._compile_one_sided"),
    .params = {instance_param("input", "VariableSeries", types::VariableSeries),
               {.name = "limit", .annotation = "VariableSeries | pd.Series | float"},
               column_param("next_available_col"),
               convex_param("assume_convex"),
               {.name = "is_max", .annotation = "bool", .kind = Kind::Bool, .kw_only = true}},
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

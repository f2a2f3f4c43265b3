// The records of the functions that change a series' resolution: Aggregate
// (to a coarser one, with its nested AggregationFunction) and Resample (to a
// finer one).
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/record_support.h"
#include "common/call.h"
#include "common/module.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::EnumSpec;
using model::field;
using model::field_default;
using model::method;
using model::nested;

Name kInput("input"), kOutput("output"), kResolution("resolution");

constexpr const char* kOperandsAnnotation = "dict[str, Operand | None]";
constexpr const char* kAnyValue = "VariableSeries | pd.Series | float";

PyObject* single_input(Args& a) {
  Ref d = check(PyDict_New());
  Ref input = attr(a.self, kInput);
  check_status(PyDict_SetItem(d.get(), kInput.get(), input.get()));
  return d.release();
}

// The checks both records share: the output at the function's resolution,
// the function's resolution on the required side of the input's (`op`), and
// equal units of input and output.
void check_resolution_change(PyObject* self, const char* output_message, int op, const char* order_message) {
  Ref input = attr(self, kInput), output = attr(self, kOutput), resolution = attr(self, kResolution);
  if (debug_enabled()) {
    Ref out_res = attr(output.get(), kResolution);
    if (compare(out_res.get(), resolution.get(), Py_NE)) {
      Ref o = value_text(out_res.get()), r = value_text(resolution.get());
      fail_assertion(check(PyUnicode_FromFormat(output_message, o.get(), r.get())));
    }
    Ref in_res = attr(input.get(), kResolution);
    if (!compare_resolutions(resolution.get(), in_res.get(), op)) {
      Ref r = value_text(resolution.get()), i = value_text(in_res.get());
      fail_assertion(check(PyUnicode_FromFormat(order_message, r.get(), i.get())));
    }
  }
  assert_units_match({input.get(), output.get()});
}

// ---- Aggregate --------------------------------------------------------------

PyObject* aggregate_validate(Args& a) {
  check_resolution_change(a.self, "Aggregate output resolution (%U) must match function resolution (%U)",
                          Py_GT, "Aggregate resolution (%U) must be coarser than input resolution (%U)");
  return return_self(a);
}

FunctionSpec kAggregateInputOperands{.name = "input_operands",
                                     .impl = single_input,
                                     .returns = kOperandsAnnotation,
                                     .binding = Binding::Method};
FunctionSpec kAggregateCompute{.name = "compute",
                               .impl = ZZ_NOT_BUILT("Aggregate.compute"),
                               .params = {timeline_param("timeline"), operand_param("input", "pd.Series")},
                               .returns = "pd.Series",
                               .binding = Binding::Method};
FunctionSpec kAggregateCompile{.name = "compile",
                               .impl = ZZ_NOT_BUILT("Aggregate.compile"),
                               .params = {timeline_param("timeline"), column_param("next_available_col"),
                                          convex_param("assume_convex"), operand_param("input", kAnyValue)},
                               .returns = "FunctionBlock",
                               .binding = Binding::Method};
FunctionSpec kAggregateCompileLinear{
    .name = "_compile_linear",
    .impl = ZZ_NOT_BUILT("Aggregate._compile_linear"),
    .params = {instance_param("input", "VariableSeries", types::VariableSeries),
               instance_param("groups", "Groups", types::Groups), column_param("next_available_col")},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
FunctionSpec kAggregateCompileExtremum{
    .name = "_compile_extremum",
    .impl = ZZ_NOT_BUILT("Aggregate._compile_extremum"),
    .params = {instance_param("input", "VariableSeries", types::VariableSeries),
               instance_param("groups", "Groups", types::Groups), column_param("next_available_col"),
               convex_param("assume_convex")},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
FunctionSpec kAggregateValidate{
    .name = "_validate", .impl = aggregate_validate, .returns = "Aggregate", .binding = Binding::Method};

// ---- Resample ---------------------------------------------------------------

PyObject* resample_validate(Args& a) {
  check_resolution_change(a.self, "Resample output resolution (%U) must match function resolution (%U)",
                          Py_LT, "Resample target resolution (%U) must be finer than input resolution (%U)");
  return return_self(a);
}

FunctionSpec kResampleInputOperands{.name = "input_operands",
                                    .impl = single_input,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
FunctionSpec kResampleAmountScale{.name = "_amount_scale",
                                  .impl = ZZ_NOT_BUILT("Resample._amount_scale"),
                                  .params = {timeline_param("timeline")},
                                  .returns = "pd.Series",
                                  .binding = Binding::Method};
FunctionSpec kResampleCompute{.name = "compute",
                              .impl = ZZ_NOT_BUILT("Resample.compute"),
                              .params = {timeline_param("timeline"), operand_param("input", "pd.Series")},
                              .returns = "pd.Series",
                              .binding = Binding::Method};
FunctionSpec kResampleForwardFill{
    .name = "_forward_fill",
    .impl = ZZ_NOT_BUILT("Resample._forward_fill"),
    .params = {timeline_param("timeline"), instance_param("input", "VariableSeries", types::VariableSeries)},
    .returns = "VariableSeries",
    .binding = Binding::Method};
FunctionSpec kResampleCompile{.name = "compile",
                              .impl = ZZ_NOT_BUILT("Resample.compile"),
                              .params = {timeline_param("timeline"), column_param("next_available_col"),
                                         convex_param("_assume_convex"), operand_param("input", kAnyValue)},
                              .returns = "FunctionBlock",
                              .binding = Binding::Method};
FunctionSpec kResampleValidate{
    .name = "_validate", .impl = resample_validate, .returns = "Resample", .binding = Binding::Method};

}  // namespace

bool define_Aggregate(PyObject* d) {
  return model::define_class(
      d,
      ClassSpec{
          .name = "Aggregate",
          .bases = {"BaseModel"},
          .body = {
              nested(EnumSpec{.name = "AggregationFunction",
                              .members = {{"SUM", "sum"}, {"MEAN", "mean"}, {"MAX", "max"}, {"MIN", "min"}}}),
              field_default("type", "Literal['aggregate']", "aggregate"),
              field("input", "Dataset"),
              field("resolution", "Resolution"),
              field("aggregation_function", "AggregationFunction"),
              field("output", "Dataset"),
              method(kAggregateInputOperands),
              method(kAggregateCompute),
              method(kAggregateCompile),
              method(kAggregateCompileLinear),
              method(kAggregateCompileExtremum),
              method(kAggregateValidate, Decorator::ModelValidatorAfter),
          }});
}

bool define_Resample(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Resample",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['resample']", "resample"),
                                              field("input", "Dataset"),
                                              field("resolution", "Resolution"),
                                              field("output", "Dataset"),
                                              method(kResampleInputOperands),
                                              method(kResampleAmountScale),
                                              method(kResampleCompute),
                                              method(kResampleForwardFill),
                                              method(kResampleCompile),
                                              method(kResampleValidate, Decorator::ModelValidatorAfter),
                                          }});
}

}  // namespace zz::engine

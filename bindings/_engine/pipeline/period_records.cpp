// The record of the function that carries a series to a coarser resolution:
// Aggregate, with its nested AggregationFunction. (Resample, to a finer one,
// is in resample.cpp.)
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

Name kInput("input");

PyObject* single_input(Args& a) { return operands_of(a.self, {&kInput}); }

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

}  // namespace zz::engine

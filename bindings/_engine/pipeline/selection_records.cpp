// The record of the function that picks values: Select. (Mask, Clip and
// Lookup, which replace, bound or look up values, have files of their own.)
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/timeline/timeline.h"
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

Name kInput("input"), kOutput("output"), kResolution("resolution"), kCondition("condition");

// ---- Select -----------------------------------------------------------------

PyObject* select_input_operands(Args& a) { return operands_of(a.self, {&kInput}); }

PyObject* select_validate(Args& a) {
  Ref input = attr(a.self, kInput), output = attr(a.self, kOutput), condition = attr(a.self, kCondition);
  assert_resolutions_match({input.get(), output.get()});
  assert_units_match({input.get(), output.get()});
  Ref in_res = attr(input.get(), kResolution);
  if (is_instance(condition.get(), "HighestCondition") || is_instance(condition.get(), "LowestCondition")) {
    if (!debug_enabled()) return return_self(a);
    Ref cond_res = attr(condition.get(), kResolution);
    if (!compare_resolutions(cond_res.get(), in_res.get(), Py_GT)) {
      Ref c = value_text(cond_res.get()), i = value_text(in_res.get());
      fail_assertion(check(PyUnicode_FromFormat(
          "Select value condition resolution (%U) must be coarser than input resolution (%U)", c.get(),
          i.get())));
    }
    return return_self(a);
  }
  check_condition_resolution("Select", condition.get(), in_res.get());
  return return_self(a);
}

FunctionSpec kSelectInputOperands{.name = "input_operands",
                                  .impl = select_input_operands,
                                  .returns = kOperandsAnnotation,
                                  .binding = Binding::Method};
FunctionSpec kSelectCompute{.name = "compute",
                            .impl = ZZ_NOT_BUILT("Select.compute"),
                            .params = {timeline_param("timeline"), operand_param("input", "pd.Series")},
                            .returns = "pd.Series",
                            .binding = Binding::Method};
FunctionSpec kSelectCompile{.name = "compile",
                            .impl = ZZ_NOT_BUILT("Select.compile"),
                            .params = {timeline_param("timeline"), column_param("next_available_col"),
                                       convex_param("assume_convex"), operand_param("input", kAnyValue)},
                            .returns = "FunctionBlock",
                            .binding = Binding::Method};
FunctionSpec kSelectCompileValueCondition{
    .name = "_compile_value_condition",
    .impl = ZZ_NOT_BUILT("Select._compile_value_condition"),
    .params = {timeline_param("timeline"), column_param("next_available_col"), convex_param("assume_convex"),
               instance_param("input", "VariableSeries", types::VariableSeries, true)},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
FunctionSpec kSelectValidate{
    .name = "_validate", .impl = select_validate, .returns = "Select", .binding = Binding::Method};

}  // namespace

bool define_Select(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Select",
                                          .bases = {"BaseModel"},
                                          .body = {
                                              field_default("type", "Literal['select']", "select"),
                                              field("input", "Dataset"),
                                              field("condition", "Condition"),
                                              field("output", "Dataset"),
                                              method(kSelectInputOperands),
                                              method(kSelectCompute),
                                              method(kSelectCompile),
                                              method(kSelectCompileValueCondition),
                                              method(kSelectValidate, Decorator::ModelValidatorAfter),
                                          }});
}

}  // namespace zz::engine

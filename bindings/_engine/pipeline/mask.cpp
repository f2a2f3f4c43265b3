// The record of the function that replaces a series' values at the steps
// where a time condition holds: Mask.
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

Name kInput("input"), kOutput("output"), kResolution("resolution"), kCondition("condition"),
    kReplacement("replacement"), kIndex("index");

PyObject* mask_input_operands(Args& a) { return operands_of(a.self, {&kInput, &kReplacement}); }

FunctionSpec kMaskInputOperands{.name = "input_operands",
                                .impl = mask_input_operands,
                                .returns = kOperandsAnnotation,
                                .binding = Binding::Method};

// The input where the condition does not hold or the input is NaN, the
// replacement (matched by label when a series) elsewhere.
PyObject* mask_compute(Args& a) {
  auto [timeline, input, replacement] = a.unpack<3>();
  Ref condition = attr(a.self, kCondition);
  Ref mask = linear::to_bool(build_condition_mask(timeline, input, condition.get()).get());
  Ref isna = check(call_method(input, "isna"));
  Ref missing = check(call_method(isna.get(), "to_numpy"));
  Ref unmasked = check(PyNumber_Invert(mask.get()));
  Ref keep_input = check(PyNumber_Or(unmasked.get(), missing.get()));
  return call_method(input, "where", keep_input, replacement).release();
}

FunctionSpec kMaskCompute{.name = "compute",
                          .impl = mask_compute,
                          .params = {timeline_param("timeline"), operand_param("input", "pd.Series"),
                                     operand_param("replacement", "pd.Series | float")},
                          .returns = "pd.Series",
                          .binding = Binding::Method};

bool has_index(PyObject* x) { return linear::is_vs(x) || linear::is_series(x); }

// One new column per input step: tied to the replacement where the condition
// holds and to the input elsewhere, with that operand's bounds (a data value
// v gives [v, v]). Masked rows first, then unmasked rows, each in step order.
PyObject* mask_compile(Args& a) {
  [[maybe_unused]] auto [timeline, next_col, convex, input, replacement] = a.unpack<5>();
  if (debug_enabled() && !has_index(input)) {
    PyErr_SetString(PyExc_AssertionError, "input has no index");
    throw PyError{};
  }
  Ref index = attr(input, kIndex);
  Ref condition = attr(a.self, kCondition);
  Ref mask = linear::to_bool(get_condition_mask(timeline, index.get(), condition.get()).get());
  if (debug_enabled() && has_index(replacement)) {
    Ref other = attr(replacement, kIndex);
    Ref same = check(call_method(index.get(), "equals", other));
    const int truth = PyObject_IsTrue(same.get());
    check_status(truth);
    if (!truth) {
      PyErr_SetString(PyExc_AssertionError, "Mask replacement must share input's index");
      throw PyError{};
    }
  }
  auto [input_lb, input_ub] = linear::get_bounds(input, index.get());
  auto [repl_lb, repl_ub] = linear::get_bounds(replacement, index.get());
  Ref y_lb = where(mask.get(), repl_lb.get(), input_lb.get());
  Ref y_ub = where(mask.get(), repl_ub.get(), input_ub.get());
  Ref y = linear::continuous(types::VariableSeries.get(), a.as_int(1), y_lb.get(), y_ub.get(), index.get());
  // y's own index at the selected steps is the input's, so each side's
  // labels are taken once.
  Ref unmasked = check(PyNumber_Invert(mask.get()));
  auto rows = [&](PyObject* selected, PyObject* other) {
    Ref labels = check(PyObject_GetItem(index.get(), selected));
    Ref y_part = linear::gather(y.get(), selected, labels.get());
    Ref other_part = gather(other, selected, labels.get());
    Ref terms = list({other_part.get()});
    return linear::eq(y_part.get(), terms.get());
  };
  Ref masked_rows = rows(mask.get(), replacement);
  Ref unmasked_rows = rows(unmasked.get(), input);
  Ref batches = list({masked_rows.get(), unmasked_rows.get()});
  Ref equalities = linear::concatenate(types::EqualitySeries.get(), batches.get());
  return record::build(types::FunctionBlock.get(), {y.get(), nullptr, equalities.get(), nullptr}).release();
}

FunctionSpec kMaskCompile{
    .name = "compile",
    .impl = mask_compile,
    .params = {timeline_param("timeline"), column_param("next_available_col"), convex_param("_assume_convex"),
               operand_param("input", kAnyValue), operand_param("replacement", kAnyValue)},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
PyObject* mask_validate(Args& a) {
  Ref input = attr(a.self, kInput), replacement = attr(a.self, kReplacement), output = attr(a.self, kOutput),
      condition = attr(a.self, kCondition);
  assert_resolutions_match({input.get(), replacement.get(), output.get()});
  assert_units_match({input.get(), replacement.get(), output.get()});
  Ref in_res = attr(input.get(), kResolution);
  check_condition_resolution("Mask", condition.get(), in_res.get());
  return return_self(a);
}

FunctionSpec kMaskValidate{
    .name = "_validate", .impl = mask_validate, .returns = "Mask", .binding = Binding::Method};

}  // namespace

bool define_Mask(PyObject* d) {
  return model::define_class(d, ClassSpec{.name = "Mask",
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
}

}  // namespace zz::engine

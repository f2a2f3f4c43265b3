// The record of the function that picks values: Select. (Mask, Clip and
// Lookup, which replace, bound or look up values, have files of their own.)
#include <algorithm>
#include <limits>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/compile_helpers.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/module.h"
#include "common/record.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::field;
using model::field_default;
using model::method;

// ---- Select -----------------------------------------------------------------

PyObject* select_input_operands(Args& a) { return operands_of(a.self, {&names::input}); }

// Decides the branch in both _validate and compile: whatever is neither of these two classes is
// handled there as a time condition.
bool is_value_condition(PyObject* condition) {
  return is_instance(condition, "HighestCondition") || is_instance(condition, "LowestCondition");
}

// Input and output must agree in resolution and unit for either kind of condition, since selecting
// changes neither. Only then do the kinds part: a value condition needs periods to rank within, a
// time condition needs an input fine enough to decide it on.
PyObject* select_validate(Args& a) {
  Ref input = attr(a.self, names::input), output = attr(a.self, names::output),
      condition = attr(a.self, names::condition);
  assert_resolutions_match({input.get(), output.get()});
  assert_units_match({input.get(), output.get()});
  Ref in_res = attr(input.get(), names::resolution);
  if (is_value_condition(condition.get())) {
    // The comparison below serves only an assertion, so it is skipped along with its attribute
    // reads and message texts when debugging is off.
    if (!debug_enabled()) return return_self(a);
    Ref cond_res = attr(condition.get(), names::resolution);
    // Finer resolutions compare as smaller, so Py_GT asks for a strictly coarser condition: daily
    // over hourly input passes, while hourly over hourly is refused.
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

// series.where(mask): NaN at the steps outside the mask.
Ref where_literal(PyObject* input, PyObject* mask) { return call_method(input, "where", mask); }

// The result keeps the input's full index, with NaN where nothing is selected; the compiled form
// of a time condition drops those rows instead. A null `name` leaves the series name as it is.
Ref select_compute(Args& a, PyObject* name) {
  auto [timeline, input] = a.unpack<2>();
  Ref condition = attr(a.self, names::condition);
  Ref mask = timeline_build_condition_mask(timeline, input, condition.get(), input_resolution(a.self).get());
  // An empty Ref means the fast path did not apply, and the series' own `where` does the work. The
  // fast path receives the name directly, whereas the fallback has to rename its result
  // afterwards.
  if (Ref fast = where_fast(input, mask.get(), false, false, std::numeric_limits<double>::quiet_NaN(), name))
    return fast;
  Ref result = where_literal(input, mask.get());
  return name ? renamed(result.get(), name) : result;
}

// Per input element: its period's largest upper bound minus its smallest
// lower bound.
Ref group_spread(PyObject* input, PyObject* allocation) {
  // Example: a period whose two elements have bounds [0, 5] and [2, 9] gives hi 9 and lo 0, so
  // both elements receive 9. No two values within the period can differ by more than that, which
  // makes it usable as an upper bound on the excess.
  Ref hi = linear::group_max(linear::fld(input, linear::f::vs_ub), allocation);
  Ref lo = linear::group_min(linear::fld(input, linear::f::vs_lb), allocation);
  Ref spread = check(PyNumber_Subtract(hi.get(), lo.get()));
  return take_per_group(spread.get(), allocation);
}

// Value conditions: slot columns for the n highest (lowest) values of each
// period, tied to the input by a threshold and one excess column per element;
// the exact form adds a selection binary per element.
Ref compile_value_condition(PyObject* self, PyObject* timeline, long long c0, bool assume_convex,
                            PyObject* input) {
  Ref condition = attr(self, names::condition);
  if (!is_value_condition(condition.get()) && !check_assertion(false)) throw PyError{};
  Ref resolution = attr(condition.get(), names::resolution);
  Ref grouped = calculate_groups(timeline, input, resolution.get());
  // The slot variables take their index from these groups, so the groups are put at the period
  // starts before any column is made. `allocation` then gives the group of each input element.
  Ref groups = at_period_starts(timeline, grouped.get(), resolution.get());
  PyObject* allocation = linear::fld(groups.get(), linear::f::g_allocation);
  PyObject* index = linear::fld(input, linear::f::vs_index);
  const long long num_input = linear::length(linear::fld(input, linear::f::vs_cols));
  Ref slots, spread;
  if (num_input == 0) {
    // No element, no period: empty slots, where numpy's per-period bound
    // reduction would refuse the empty array.
    Ref empty_cols = linear::new_array(0, NPY_INT64);
    Ref empty_bounds = linear::new_array(0, NPY_FLOAT64);
    Ref w = linear::continuous(types::VariableSeries.get(), c0, empty_bounds.get(), empty_bounds.get(),
                               linear::fld(groups.get(), linear::f::g_index));
    // Gathering no positions from the empty `w` gives a threshold series of the same class with no
    // rows, so the shared code below needs no special case.
    Ref thresholds = linear::gather(w.get(), empty_cols.get(), nullptr);
    const bool highest = is_instance(condition.get(), "HighestCondition");
    slots = record::make(types::Slots.get(), {w.get(), empty_cols.get(), empty_cols.get(), thresholds.get(),
                                              highest ? Py_True : Py_False});
    // The bounds of the excess columns must have num_input entries, which is zero here, so the
    // empty array serves again.
    spread = empty_bounds;
  } else {
    // Slot columns are numbered from c0. Their count is read back from `w` below, because the
    // columns that follow must start after the last slot.
    slots = linear::slots_for_groups(types::Slots.get(), groups.get(), condition.get(), c0);
    spread = group_spread(input, allocation);
  }
  PyObject* w = linear::fld(slots.get(), linear::f::s_w);
  const long long total_slots = linear::length(linear::fld(w, linear::f::vs_cols));
  // An excess is never negative: its lower bound is zero and its upper bound is the spread of the
  // element's period.
  Ref zeros = linear::new_array(num_input, NPY_FLOAT64);
  std::fill_n(linear::data<double>(zeros), num_input, 0.0);
  // Columns are laid out as slots, excesses, then binaries. With c0 = 100, 3 slots and 24 inputs,
  // the slots take 100 to 102, the excesses 103 to 126 and the binaries 127 to 150. An overlap
  // would make two variables share a column.
  Ref z = linear::continuous(types::VariableSeries.get(), column_after(c0, total_slots), zeros.get(),
                             spread.get(), index);
  Ref base = linear::slots_linear_base_constraints(slots.get(), groups.get(), z.get());
  // Both items are borrowed from `base`, which must stay alive until the function block has been
  // built.
  PyObject* base_eq = PyTuple_GET_ITEM(base.get(), 0);
  PyObject* base_ineq = PyTuple_GET_ITEM(base.get(), 1);
  // The convex form stops here, with no binaries: the block's value is the slot series `w`, and
  // the excess columns are listed as auxiliaries so that they belong to the block too.
  if (assume_convex) {
    Ref auxiliaries = tuple({z.get()});
    return function_block(w, auxiliaries.get(), base_eq, base_ineq);
  }
  // The offset counts slots and excesses together, since one excess column exists per input
  // element.
  Ref delta = linear::binary(types::VariableSeries.get(), column_after(c0, total_slots + num_input), index);
  Ref milp = linear::slots_milp_brackets(slots.get(), groups.get(), z.get(), delta.get());
  // The exact form adds its bracket rows to the base rows and does not replace them; equalities
  // and inequalities are joined separately because they are different batch classes.
  Ref eq_parts = list({base_eq, PyTuple_GET_ITEM(milp.get(), 0)});
  Ref ineq_parts = list({base_ineq, PyTuple_GET_ITEM(milp.get(), 1)});
  Ref equalities = linear::concatenate(types::EqualitySeries.get(), eq_parts.get());
  Ref inequalities = linear::concatenate(types::InequalitySeries.get(), ineq_parts.get());
  Ref auxiliaries = tuple({z.get(), delta.get()});
  return function_block(w, auxiliaries.get(), equalities.get(), inequalities.get());
}

// The method form of the value-condition compile, which select_compile looks up by name for
// subclasses so that their override takes effect.
PyObject* select_compile_value_condition(Args& a) {
  auto [timeline, next_col, assume_convex, input] = a.unpack<4>();
  return compile_value_condition(a.self, timeline, as_int(next_col), as_bool(assume_convex), input).release();
}

PyObject* select_compile(Args& a) {
  auto [timeline, next_col, assume_convex, input] = a.unpack<4>();
  require_variable_input(input);
  Ref condition = attr(a.self, names::condition);
  if (is_value_condition(condition.get())) {
    // An exact Select cannot have an overridden method, so the C++ function is called directly,
    // without the attribute lookup and argument parsing.
    if (exact_record(a.self, "Select"))
      return compile_value_condition(a.self, timeline, as_int(next_col), as_bool(assume_convex), input)
          .release();
    // `input` is passed by keyword because _compile_value_condition declares it keyword-only.
    Ref method = getattr(a.self, "_compile_value_condition");
    return call(method, timeline, next_col, assume_convex, kw("input", input)).release();
  }
  // Time condition: a copy of the selected steps.
  Ref index = getattr(input, "index");
  // The mask is computed on the variable input's own index, so it has one entry per input row,
  // which the row selection below relies on.
  Ref mask =
      timeline_get_condition_mask(timeline, index.get(), condition.get(), input_resolution(a.self).get());
  // As booleans, the entries choose rows; integers would be read as row positions. A mask of true,
  // false, true keeps rows 0 and 2.
  Ref selected_mask = linear::to_bool(mask.get());
  Ref selected = linear::gather(input, selected_mask.get(), nullptr);
  // The selected series stands as the single term, without a coefficient, and the combination
  // numbers its new columns from next_col.
  Ref terms = list({selected.get()});
  return linear::linear_combination(terms.get(), as_int(next_col)).release();
}

FunctionSpec kSelectInputOperands{.name = "input_operands",
                                  .impl = select_input_operands,
                                  .returns = kOperandsAnnotation,
                                  .binding = Binding::Method};
// select_compute takes a result name that this Python signature does not have, so the spec goes
// through the `unnamed` adapter.
FunctionSpec kSelectCompute{.name = "compute",
                            .impl = unnamed<select_compute>,
                            .params = {timeline_param("timeline"), operand_param("input", "pd.Series")},
                            .returns = "pd.Series",
                            .binding = Binding::Method};
FunctionSpec kSelectCompile{.name = "compile",
                            .impl = select_compile,
                            .params = {timeline_param("timeline"), column_param("next_available_col"),
                                       convex_param("assume_convex"), operand_param("input", kAnyValue)},
                            .returns = "FunctionBlock",
                            .binding = Binding::Method};
FunctionSpec kSelectCompileValueCondition{
    .name = "_compile_value_condition",
    .impl = select_compile_value_condition,
    .params = {timeline_param("timeline"), column_param("next_available_col"), convex_param("assume_convex"),
               instance_param("input", "VariableSeries", types::VariableSeries, true)},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
FunctionSpec kSelectValidate{
    .name = "_validate", .impl = select_validate, .returns = "Select", .binding = Binding::Method};

}  // namespace

void define_Select(PyObject* d) {
  model::define_class(d, ClassSpec{.name = "Select",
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
  // Registers select_compute itself next to its spec, so that a caller holding a result name can
  // pass it in directly and avoid a separate rename.
  pipeline::register_named_compute(d, "Select", kSelectCompute, select_compute);
}

}  // namespace zz::engine

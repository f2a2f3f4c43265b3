// The record of the function that carries a series to a coarser resolution:
// Aggregate, with its nested AggregationFunction. (Resample, to a finer one,
// is in resample.cpp.)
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
#include "common/record.h"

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

PyObject* single_input(Args& a) { return operands_of(a.self, {&names::input}); }

// ---- Aggregate --------------------------------------------------------------

PyObject* aggregate_validate(Args& a) {
  check_resolution_change(a.self, "Aggregate output resolution (%U) must match function resolution (%U)",
                          Py_GT, "Aggregate resolution (%U) must be coarser than input resolution (%U)");
  return return_self(a);
}

// The record's aggregation function equals the member whose value is `text`
// (the members are text enumeration members, equal to their value).
bool aggregates_by(PyObject* function, Name& text) { return compare(function, text.get(), Py_EQ); }

// The body of compute's nested `aggregate`: the reduction of the grouped
// values that the record names when it runs.
PyObject* aggregate_grouped(PyObject* record, PyObject* grouped) {
  return guarded([&]() -> PyObject* {
    Ref function = attr(record, names::aggregation_function);
    if (aggregates_by(function.get(), names::sum)) {
      Ref one = integer(1);
      return call_method(grouped, "sum", kw("min_count", one)).release();
    }
    if (aggregates_by(function.get(), names::mean)) return call_method(grouped, "mean").release();
    if (aggregates_by(function.get(), names::max)) return call_method(grouped, "max").release();
    if (aggregates_by(function.get(), names::min)) return call_method(grouped, "min").release();
    return call(global("assert_never"), function).release();
  });
}

PyMethodDef kAggregateGroupedDef{"aggregate", reinterpret_cast<PyCFunction>(aggregate_grouped), METH_O,
                                 nullptr};

// The nested function's name, annotations and signature, made once; each
// compute call copies it with its own record in the closure.
PyObject* no_body(Args&) {
  PyErr_SetString(PyExc_SystemError, "the template of a nested function has no body");
  return nullptr;
}
FunctionSpec kAggregateNested{
    .name = "aggregate",
    .impl = no_body,
    .params = {{.name = "grouped", .annotation = "SeriesGroupBy[float, tuple[int, ...]]"}},
    .returns = "pd.Series[float]"};
StaticRef g_nested_template;

// A new function `Aggregate.compute.<locals>.aggregate` over `record`.
Ref nested_aggregate(PyObject* record) {
  if (!g_nested_template)
    g_nested_template.set(make_function(kAggregateNested, module_dict(), "Aggregate.compute.<locals>"));
  PyObject* tmpl = g_nested_template.get();
  Ref qualname = getattr(tmpl, "__qualname__");
  Ref fn = check(
      PyFunction_NewWithQualName(PyFunction_GetCode(tmpl), PyFunction_GetGlobals(tmpl), qualname.get()));
  Ref body = check(PyCFunction_NewEx(&kAggregateGroupedDef, record, nullptr));
  Ref cell = check(PyCell_New(body.get()));
  Ref closure = tuple({cell.get()});
  check_status(PyFunction_SetClosure(fn.get(), closure.get()));
  Ref annotations = check(PyDict_Copy(PyFunction_GetAnnotations(tmpl)));
  check_status(PyFunction_SetAnnotations(fn.get(), annotations.get()));
  Ref signature = getattr(tmpl, "__signature__");
  setattr(fn.get(), "__signature__", signature.get());
  setattr(fn.get(), "__doc__", Py_None);
  return fn;
}

// The reduction the record's aggregation function names, read as the
// nested function reads it; false for anything else.
bool reduction_of(PyObject* record, Reduction& how) {
  Ref function = attr(record, names::aggregation_function);
  for (auto [text, r] : {std::pair{&names::sum, Reduction::Sum}, std::pair{&names::mean, Reduction::Mean},
                         std::pair{&names::max, Reduction::Max}, std::pair{&names::min, Reduction::Min}})
    if (aggregates_by(function.get(), *text)) {
      how = r;
      return true;
    }
  return false;
}

Ref aggregate_compute(Args& a, PyObject* name) {
  auto [timeline, input] = a.unpack<2>();
  Ref resolution = attr(a.self, names::resolution);
  Ref dataset = attr(a.self, names::input);
  Ref input_resolution = attr(dataset.get(), names::resolution);
  Reduction how;
  const bool reduces = name && reduction_of(a.self, how);
  if (reduces)
    if (Ref fast = group_reduce_fast(timeline, input, resolution.get(), input_resolution.get(), how, name))
      return fast;
  // A period in which no input period begins (a month in which no week
  // begins) has no value, as a selection that keeps nothing of a period
  // leaves it.
  Ref padded = with_every_period(timeline, input, resolution.get(), input_resolution.get());
  PyObject* series = padded ? padded.get() : input;
  if (padded && reduces)
    if (Ref fast = group_reduce_fast(timeline, series, resolution.get(), nullptr, how, name)) return fast;
  Ref aggregate = nested_aggregate(a.self);
  Ref result = timeline_group_by(timeline, series, resolution.get(), aggregate.get());
  return name ? renamed(result.get(), name) : result;
}

// The fields of a Groups record that the compile operations read, borrowed
// from it; its variables must be a VariableSeries.
struct GroupParts {
  PyObject *lb, *ub, *allocation, *index;
};
GroupParts group_parts(PyObject* groups) {
  PyObject* variables = linear::fld(groups, linear::f::g_variables);
  linear::require(variables, types::VariableSeries, "groups.variables");
  return GroupParts{linear::fld(variables, linear::f::vs_lb), linear::fld(variables, linear::f::vs_ub),
                    linear::fld(groups, linear::f::g_allocation), linear::fld(groups, linear::f::g_index)};
}

// 1 / (the number of elements of its group), for every element.
Ref reciprocal_group_sizes(PyObject* allocation) {
  Ref sizes = linear::group_count(allocation);
  Ref sizes_f = linear::to_float64(sizes.get());
  Ref one = floating(1.0);
  Ref reciprocal = check(PyNumber_TrueDivide(one.get(), sizes_f.get()));
  return take_per_group(reciprocal.get(), allocation);
}

// Sum and mean: one output column per period, equal to the (1/n_g-weighted)
// sum of the period's input columns.
Ref compile_linear(PyObject* self, PyObject* input, PyObject* groups, long long next_col) {
  GroupParts g = group_parts(groups);
  Ref function = attr(self, names::aggregation_function);
  Ref y_lb, y_ub, coef;
  if (aggregates_by(function.get(), names::mean)) {
    y_lb = linear::group_mean(g.lb, g.allocation);
    y_ub = linear::group_mean(g.ub, g.allocation);
    coef = reciprocal_group_sizes(g.allocation);
  } else {
    y_lb = linear::group_sum(g.lb, g.allocation);
    y_ub = linear::group_sum(g.ub, g.allocation);
    coef = floating(1.0);
  }
  Ref output = linear::continuous(types::VariableSeries.get(), next_col, y_lb.get(), y_ub.get(), g.index);
  Ref equalities = output_is_sum_per_group(output.get(), input, g.allocation, coef.get());
  return function_block(output.get(), nullptr, equalities.get());
}

// Maximum and minimum: the output is at least (at most) every element of its
// period; in the exact form a binary per element selects the one it equals.
Ref compile_extremum(PyObject* self, PyObject* input, PyObject* groups, long long next_col,
                     bool assume_convex) {
  GroupParts g = group_parts(groups);
  Ref function = attr(self, names::aggregation_function);
  const bool is_max = aggregates_by(function.get(), names::max);
  Ref y_lb, y_ub;
  if (linear::length(g.allocation) == 0) {
    // No period: an empty block, where numpy's reduction would refuse the
    // empty array.
    y_lb = linear::new_array(0, NPY_FLOAT64);
    y_ub = linear::new_array(0, NPY_FLOAT64);
  } else if (is_max) {
    y_lb = linear::group_max(g.lb, g.allocation);
    y_ub = linear::group_max(g.ub, g.allocation);
  } else {
    y_lb = linear::group_min(g.lb, g.allocation);
    y_ub = linear::group_min(g.ub, g.allocation);
  }
  Ref output = linear::continuous(types::VariableSeries.get(), next_col, y_lb.get(), y_ub.get(), g.index);
  const long long num_output = linear::length(linear::fld(output.get(), linear::f::vs_cols));
  PyObject* input_index = linear::fld(input, linear::f::vs_index);
  Ref y_per_input = linear::gather(output.get(), g.allocation, input_index);
  Ref terms = list({input});
  if (assume_convex) {
    // Each row of a period: the output at least (at most) the row.
    Ref convex_ineq =
        is_max ? linear::ge(y_per_input.get(), terms.get()) : linear::le(y_per_input.get(), terms.get());
    return function_block(output.get(), nullptr, nullptr, convex_ineq.get());
  }
  Ref delta = linear::binary(types::VariableSeries.get(), column_after(next_col, num_output), input_index);
  Ref one = integer(1), zero = floating(0.0);
  Ref auxiliaries = tuple({delta.get()});
  // The one-sided rows (ge for a maximum, le for a minimum), then the gated
  // rows of the opposite relation, written as one batch where they can be.
  const double sign = is_max ? -1.0 : 1.0;
  Ref inequalities =
      joined_relations(types::InequalitySeries.get(),
                       {{y_per_input.get(), terms.get(), zero.get(), sign},
                        {y_per_input.get(), terms.get(), zero.get(), -sign, delta.get(), one.get()}});
  Ref selected = tuple({delta.get(), g.allocation});
  Ref selection = list({selected.get()});
  Ref one_f = floating(1.0);
  Ref equalities = linear::sum_per_group(selection.get(), one_f.get());
  return function_block(output.get(), auxiliaries.get(), equalities.get(), inequalities.get());
}

PyObject* aggregate_compile_linear(Args& a) {
  auto [input, groups, next_col] = a.unpack<3>();
  return compile_linear(a.self, input, groups, as_int(next_col)).release();
}

PyObject* aggregate_compile_extremum(Args& a) {
  auto [input, groups, next_col, assume_convex] = a.unpack<4>();
  return compile_extremum(a.self, input, groups, as_int(next_col), as_bool(assume_convex)).release();
}

PyObject* aggregate_compile(Args& a) {
  auto [timeline, next_col, assume_convex, input] = a.unpack<4>();
  require_variable_input(input);
  Ref resolution = attr(a.self, names::resolution);
  Ref grouped = calculate_groups(timeline, input, resolution.get());
  Ref groups = at_period_starts(timeline, grouped.get(), resolution.get());
  Ref function = attr(a.self, names::aggregation_function);
  const bool linear_form =
      aggregates_by(function.get(), names::sum) || aggregates_by(function.get(), names::mean);
  if (!exact_record(a.self, "Aggregate")) {
    if (linear_form) return call_method(a.self, "_compile_linear", input, groups, next_col).release();
    return call_method(a.self, "_compile_extremum", input, groups, next_col, assume_convex).release();
  }
  if (linear_form) return compile_linear(a.self, input, groups.get(), as_int(next_col)).release();
  return compile_extremum(a.self, input, groups.get(), as_int(next_col), as_bool(assume_convex)).release();
}

FunctionSpec kAggregateInputOperands{.name = "input_operands",
                                     .impl = single_input,
                                     .returns = kOperandsAnnotation,
                                     .binding = Binding::Method};
FunctionSpec kAggregateCompute{.name = "compute",
                               .impl = unnamed<aggregate_compute>,
                               .params = {timeline_param("timeline"), operand_param("input", "pd.Series")},
                               .returns = "pd.Series",
                               .binding = Binding::Method};
FunctionSpec kAggregateCompile{.name = "compile",
                               .impl = aggregate_compile,
                               .params = {timeline_param("timeline"), column_param("next_available_col"),
                                          convex_param("assume_convex"), operand_param("input", kAnyValue)},
                               .returns = "FunctionBlock",
                               .binding = Binding::Method};
FunctionSpec kAggregateCompileLinear{
    .name = "_compile_linear",
    .impl = aggregate_compile_linear,
    .params = {instance_param("input", "VariableSeries", types::VariableSeries),
               instance_param("groups", "Groups", types::Groups), column_param("next_available_col")},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
FunctionSpec kAggregateCompileExtremum{
    .name = "_compile_extremum",
    .impl = aggregate_compile_extremum,
    .params = {instance_param("input", "VariableSeries", types::VariableSeries),
               instance_param("groups", "Groups", types::Groups), column_param("next_available_col"),
               convex_param("assume_convex")},
    .returns = "FunctionBlock",
    .binding = Binding::Method};
FunctionSpec kAggregateValidate{
    .name = "_validate", .impl = aggregate_validate, .returns = "Aggregate", .binding = Binding::Method};

}  // namespace

void define_Aggregate(PyObject* d) {
  model::define_class(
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
  pipeline::register_named_compute(d, "Aggregate", kAggregateCompute, aggregate_compute);
}

}  // namespace zz::engine

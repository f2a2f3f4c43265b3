// The record of the function that carries a series to a finer resolution:
// Resample. Every target period takes the value of the input period in which
// it begins; a rate is copied, an amount is split by the share of the input
// period's steps (inside the window) that the target period holds.
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/model/model_builder.h"
#include "_engine/pipeline/compile_helpers.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/module.h"
#include "common/numpy.h"

namespace zz::engine {
namespace {

using namespace pipeline;
using model::ClassSpec;
using model::Decorator;
using model::field;
using model::field_default;
using model::method;
ClassMember kQuarterHourly("Resolution", "QUARTER_HOURLY");

// Per target period, read from the timeline's own period numbers: the
// position of the input period in which it begins (the latest input period
// whose first step is at or before the target's first step, as a forward
// fill finds it) and its share of that period's steps (the two integer step
// counts divided as numpy divides them). Only for a Timeline itself (a
// subclass may answer get_as and group_by differently) whose steps are in
// time order and whose calendar columns are integers. Both are the arrays
// the compiled form uses, written once.
struct Shares {
  Ref source;  // int64, per target period
  Ref scale;   // float64, per target period
};

template <class T>
T* array_data(const Ref& a) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

bool period_shares(PyObject* tl, PyObject* target_res, PyObject* source_res, Shares& out) {
  auto* t = reinterpret_cast<timeline::TimelineObject*>(tl);
  if (timeline::overridable(t) || !timeline::with_instants(t).canonical) return false;
  const timeline::Periods* pt = timeline::periods(t, timeline::resolution_columns(target_res));
  const timeline::Periods* ps = timeline::periods(t, timeline::resolution_columns(source_res));
  if (!pt || !ps) return false;
  const size_t targets = pt->first.size();
  npy_intp dims = static_cast<npy_intp>(targets);
  out.source = check(PyArray_SimpleNew(1, &dims, NPY_INT64));
  out.scale = check(PyArray_ZEROS(1, &dims, NPY_FLOAT64, 0));
  int64_t* source = array_data<int64_t>(out.source);
  double* scale = array_data<double>(out.scale);
  std::vector<int64_t> source_steps(ps->first.size(), 0);
  for (int64_t id : ps->id) ++source_steps[static_cast<size_t>(id)];
  // Whole-number counts are exact in doubles.
  for (int64_t id : pt->id) scale[id] += 1.0;
  size_t k = 0;
  for (size_t j = 0; j < targets; ++j) {
    while (k + 1 < ps->first.size() && ps->first[k + 1] <= pt->first[j]) ++k;
    // Both lists start at the window's first step, so k is always a period.
    source[j] = static_cast<int64_t>(k);
    scale[j] = scale[j] / static_cast<double>(source_steps[k]);
  }
  return true;
}

Ref input_resolution(PyObject* self) {
  Ref input = attr(self, names::input);
  return attr(input.get(), names::resolution);
}

bool input_is_rate(PyObject* self) {
  Ref input = attr(self, names::input);
  Ref unit = attr(input.get(), names::unit);
  Ref rate = call_method(unit.get(), "is_rate");
  const int truth = PyObject_IsTrue(rate.get());
  check_status(truth);
  return truth != 0;
}

// The period shares of the record's two resolutions on this timeline, or
// NULL when the timeline's methods are to be used.
const Shares* shares_of(PyObject* self, PyObject* tl, Shares& s) {
  Ref resolution = attr(self, names::resolution);
  Ref source_res = input_resolution(self);
  return period_shares(tl, resolution.get(), source_res.get(), s) ? &s : nullptr;
}

// `grouped.sum()`: the steps of each period when the values are ones.
PyObject* count_impl(Args& a) {
  auto [grouped] = a.unpack<1>();
  return call_method(grouped, "sum").release();
}

FunctionSpec kCount{.name = "count",
                    .impl = count_impl,
                    .params = {{.name = "grouped", .annotation = "SeriesGroupBy[float, tuple[int, ...]]"}},
                    .returns = "pd.Series[float]"};

// The share series through the timeline's own methods: the literal form,
// which a Timeline subclass's overrides take part in.
Ref amount_scale_literal(PyObject* self, PyObject* tl) {
  Ref resolution = attr(self, names::resolution);
  Ref source_res = input_resolution(self);
  Ref count = make_function(kCount, module_dict(), "Resample._amount_scale.<locals>");
  Ref qh_index = call_method(tl, "get_as", kQuarterHourly.get());
  Ref one = integer(1);
  Ref ones = call(pd("Series"), one, kw("index", qh_index));
  Ref target_qh = call_method(tl, "group_by", ones, resolution, count);
  Ref source_qh = call_method(tl, "group_by", ones, source_res, count);
  Ref target_index = call_method(tl, "get_as", resolution);
  Ref filled = call_method(source_qh.get(), "reindex", target_index, kw("method", str("ffill")));
  return check(PyNumber_TrueDivide(target_qh.get(), filled.get()));
}

Ref amount_scale(PyObject* self, PyObject* tl) {
  Shares s;
  if (!shares_of(self, tl, s)) return amount_scale_literal(self, tl);
  Ref values = s.scale;
  Ref resolution = attr(self, names::resolution);
  Ref target_index = period_starts(tl, resolution.get());
  // Named as the quotient of the two grouped counts is.
  Ref name = str("value");
  return new_series(values.get(), target_index.get(), name.get());
}

PyObject* resample_amount_scale(Args& a) {
  auto [timeline] = a.unpack<1>();
  return amount_scale(a.self, timeline).release();
}

FunctionSpec kResampleAmountScale{.name = "_amount_scale",
                                  .impl = resample_amount_scale,
                                  .params = {timeline_param("timeline")},
                                  .returns = "pd.Series",
                                  .binding = Binding::Method};

PyObject* resample_compute(Args& a) {
  auto [timeline, input] = a.unpack<2>();
  Ref resolution = attr(a.self, names::resolution);
  Ref target_index = period_starts(timeline, resolution.get());
  Ref filled = call_method(input, "reindex", target_index, kw("method", str("ffill")));
  if (input_is_rate(a.self)) return filled.release();
  Ref scale = exact_record(a.self, "Resample") ? amount_scale(a.self, timeline)
                                               : call_method(a.self, "_amount_scale", timeline);
  return PyNumber_Multiply(filled.get(), scale.get());
}

FunctionSpec kResampleCompute{.name = "compute",
                              .impl = resample_compute,
                              .params = {timeline_param("timeline"), operand_param("input", "pd.Series")},
                              .returns = "pd.Series",
                              .binding = Binding::Method};

// The input's columns repeated onto the target periods: row t is the input
// row of the period in which target period t begins (rows by position).
// `shares` is the timeline's own answer when it has one.
Ref forward_fill(PyObject* self, PyObject* tl, PyObject* input, const Shares* shares) {
  Ref resolution = attr(self, names::resolution);
  Ref target_index = period_starts(tl, resolution.get());
  Ref indices;
  if (shares) {
    indices = shares->source;
  } else {
    Ref source_res = input_resolution(self);
    Ref source_index = period_starts(tl, source_res.get());
    indices = call_method(source_index.get(), "get_indexer", target_index, kw("method", str("ffill")));
  }
  return linear::gather(input, indices.get(), target_index.get());
}

PyObject* resample_forward_fill(Args& a) {
  auto [timeline, input] = a.unpack<2>();
  Shares s;
  return forward_fill(a.self, timeline, input, shares_of(a.self, timeline, s)).release();
}

FunctionSpec kResampleForwardFill{
    .name = "_forward_fill",
    .impl = resample_forward_fill,
    .params = {timeline_param("timeline"), instance_param("input", "VariableSeries", types::VariableSeries)},
    .returns = "VariableSeries",
    .binding = Binding::Method};

// The compiled form takes the input's rows by position, so a variable input
// must be indexed exactly by the input resolution's period starts of the
// window; anything else would tie target periods to the wrong columns.
bool rows_are_periods(PyObject* self, PyObject* tl, PyObject* input) {
  Ref source_res = input_resolution(self);
  Ref source_index = period_starts(tl, source_res.get());
  Ref index = attr(input, names::index);
  if (index.get() == source_index.get()) return true;
  Ref same = call_method(index.get(), "equals", source_index);
  const int truth = PyObject_IsTrue(same.get());
  check_status(truth);
  return truth != 0;
}

void check_rows_are_periods(PyObject* self, PyObject* tl, PyObject* input) {
  if (rows_are_periods(self, tl, input)) return;
  Ref source_res = input_resolution(self);
  Ref source_index = period_starts(tl, source_res.get());
  Ref index = attr(input, names::index);
  Ref input_ds = attr(self, names::input);
  Ref id = attr(input_ds.get(), names::id);
  Ref res = value_text(source_res.get());
  const Py_ssize_t rows = PyObject_Length(index.get());
  if (rows < 0) throw PyError{};
  const Py_ssize_t periods = PyObject_Length(source_index.get());
  if (periods < 0) throw PyError{};
  PyErr_Format(PyExc_ValueError,
               "Resample input '%S' must be indexed by the window's %U period starts, one row per period in "
               "time order (got %zd rows for %zd periods)",
               id.get(), res.get(), rows, periods);
  throw PyError{};
}

// A variable input holding only some of the input periods, each once and in
// time order (a time selection keeps its selected steps, an aggregate of them
// the periods with a selected step): on data the other periods hold no
// value, and neither do the target periods that begin in them. The block of
// the target periods that begin in a held period, or an empty Ref when the
// rows are not such a subset.
Ref compile_held_periods(PyObject* self, PyObject* tl, PyObject* input, long long next_col) {
  Ref source_res = input_resolution(self);
  Ref source_index = period_starts(tl, source_res.get());
  Ref index = attr(input, names::index);
  // The period of each row: the latest start at or before its label.
  Ref after;
  try {
    after = call_method(source_index.get(), "searchsorted", index, kw("side", str("right")));
  } catch (const PyError&) {
    // Stamps the periods cannot be compared with (naive ones): refused below.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw;
    PyErr_Clear();
    return {};
  }
  Ref one = integer(1);
  Ref pos = check(PyNumber_Subtract(after.get(), one.get()));
  Ref zero = integer(0);
  Ref found = check(PyObject_RichCompare(pos.get(), zero.get(), Py_GE));
  Ref steps = call(np("diff"), pos);
  Ref rising = check(PyObject_RichCompare(steps.get(), zero.get(), Py_GT));
  Ref all_found = call_method(found.get(), "all"), all_rising = call_method(rising.get(), "all");
  const int found_all = PyObject_IsTrue(all_found.get()), rising_all = PyObject_IsTrue(all_rising.get());
  check_status(found_all);
  check_status(rising_all);
  if (!found_all || !rising_all) return {};
  // inverse[p]: the input row of source period p, -1 where it holds none.
  Ref periods = integer(PyObject_Length(source_index.get()));
  Ref minus_one = integer(-1);
  Ref inverse = call(np("full"), periods, minus_one, kw("dtype", str("int64")));
  Ref rows_of_input = call(np("arange"), integer(PyObject_Length(index.get())));
  check_status(PyObject_SetItem(inverse.get(), pos.get(), rows_of_input.get()));
  Shares s;
  const Shares* shares = shares_of(self, tl, s);
  Ref resolution = attr(self, names::resolution);
  Ref target_index = period_starts(tl, resolution.get());
  Ref source = shares
                   ? shares->source
                   : call_method(source_index.get(), "get_indexer", target_index, kw("method", str("ffill")));
  Ref rows = check(PyObject_GetItem(inverse.get(), source.get()));
  Ref kept = check(PyObject_RichCompare(rows.get(), zero.get(), Py_GE));
  Ref kept_rows = check(PyObject_GetItem(rows.get(), kept.get()));
  Ref kept_index = check(PyObject_GetItem(target_index.get(), kept.get()));
  Ref filled = linear::gather(input, kept_rows.get(), kept_index.get());
  Ref coef;
  if (input_is_rate(self)) {
    coef = floating(1.0);
  } else {
    Ref scale = shares ? shares->scale : amount_scale(self, tl);
    Ref values = call(np("asarray"), scale, kw("dtype", str("float64")));
    coef = check(PyObject_GetItem(values.get(), kept.get()));
  }
  Ref term = tuple({coef.get(), filled.get()});
  Ref terms = list({term.get()});
  return linear::linear_combination(terms.get(), next_col);
}

PyObject* resample_compile(Args& a) {
  [[maybe_unused]] auto [timeline, next_col, convex, input] = a.unpack<4>();
  require_variable_input(input);
  if (!linear::is_variable_series(input)) {
    // Without assertions: what _forward_fill's own argument check says.
    auto* expected = reinterpret_cast<PyTypeObject*>(types::VariableSeries.get());
    raise_incorrect_type("input", expected->tp_name, input);
    throw PyError{};
  }
  if (exact_record(a.self, "Resample") && !rows_are_periods(a.self, timeline, input))
    if (Ref block = compile_held_periods(a.self, timeline, input, as_int(next_col))) return block.release();
  check_rows_are_periods(a.self, timeline, input);
  Ref filled, coef;
  const bool rate = input_is_rate(a.self);
  if (exact_record(a.self, "Resample")) {
    Shares s;
    const Shares* shares = shares_of(a.self, timeline, s);
    filled = forward_fill(a.self, timeline, input, shares);
    // The shares as an array where the timeline gives them: the same numbers
    // as the share series, which the combination takes by position anyway.
    coef = rate ? floating(1.0) : shares ? shares->scale : amount_scale(a.self, timeline);
  } else {
    // A subclass's own internal methods apply.
    filled = call_method(a.self, "_forward_fill", timeline, input);
    coef = rate ? floating(1.0) : call_method(a.self, "_amount_scale", timeline);
  }
  Ref term = tuple({coef.get(), filled.get()});
  Ref terms = list({term.get()});
  return linear::linear_combination(terms.get(), as_int(next_col)).release();
}

FunctionSpec kResampleCompile{.name = "compile",
                              .impl = resample_compile,
                              .params = {timeline_param("timeline"), column_param("next_available_col"),
                                         convex_param("_assume_convex"), operand_param("input", kAnyValue)},
                              .returns = "FunctionBlock",
                              .binding = Binding::Method};

PyObject* resample_validate(Args& a) {
  check_resolution_change(a.self, "Resample output resolution (%U) must match function resolution (%U)",
                          Py_LT, "Resample target resolution (%U) must be finer than input resolution (%U)");
  return return_self(a);
}

PyObject* resample_input_operands(Args& a) { return operands_of(a.self, {&names::input}); }

FunctionSpec kResampleInputOperands{.name = "input_operands",
                                    .impl = resample_input_operands,
                                    .returns = kOperandsAnnotation,
                                    .binding = Binding::Method};
FunctionSpec kResampleValidate{
    .name = "_validate", .impl = resample_validate, .returns = "Resample", .binding = Binding::Method};

}  // namespace

void define_Resample(PyObject* d) {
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

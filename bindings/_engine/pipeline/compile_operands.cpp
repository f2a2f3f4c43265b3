// The data operands of a compiled function, put on the steps of its variable
// operand. A variable block holds only the steps or periods that have a value
// (a time selection keeps its selected steps, an aggregate of them its
// periods with a selected step), while data series hold every period start of
// the window. Compile combines operands by position, so a data series is
// first taken at the period of each variable entry, as compute's label
// alignment takes it; where the variable block misses a step, on data that
// step holds no value. Functions whose result has a value at fewer steps than
// their input (a sum, a mask with a replacement that misses steps) are cut to
// those steps first; each such record registers how (register_alignment).
#include <cmath>
#include <utility>
#include <vector>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/pipeline/compile_helpers.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "common/call.h"

namespace zz::engine::pipeline {
namespace {

// series at the period of every label: the entry with the latest start at or
// before the label (both are of one resolution); NaN before its first entry.
Ref at_periods_of(PyObject* series, PyObject* labels) {
  Ref index = attr(series, names::index);
  Ref right = str("right"), float64 = str("float64");
  Ref positions = call_method(index.get(), "searchsorted", labels, kw("side", right.get()));
  Ref one = integer(1), zero = integer(0), nan = floating(NAN);
  Ref before = check(PyNumber_Subtract(positions.get(), one.get()));
  Ref values = call_method(series, "to_numpy", kw("dtype", float64.get()));
  Ref clipped = call(np("maximum"), before.get(), zero.get());
  Ref taken = check(PyObject_GetItem(values.get(), clipped.get()));
  Ref missing = check(PyObject_RichCompare(before.get(), zero.get(), Py_LT));
  Ref out = call(np("where"), missing.get(), nan.get(), taken.get());
  return call(pd("Series"), out, kw("index", labels));
}

// The labels that every variable operand holds, in the first one's order;
// the first operand's index when they all hold the same.
Ref common_labels(PyObject* inputs) {
  Ref labels;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    if (!linear::is_variable_series(value)) continue;
    Ref index = attr(value, names::index);
    if (!labels) {
      labels = index;
      continue;
    }
    if (same_labels(labels.get(), index.get())) continue;
    Ref held = call_method(labels.get(), "isin", index);
    labels = check(PyObject_GetItem(labels.get(), held.get()));
  }
  return labels;
}

// The data series operands not on `labels`, taken at the periods of
// `labels`.
void data_at(PyObject* inputs, PyObject* labels) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    if (linear::is_variable_series(value) || !linear::is_series(value)) continue;
    Ref index = attr(value, names::index);
    if (same_labels(index.get(), labels)) continue;
    Ref aligned = at_periods_of(value, labels);
    // Replacing the value of an existing key leaves the iteration valid.
    check_status(PyDict_SetItem(inputs, key, aligned.get()));
  }
}

// The index of the first variable operand, empty when there is none.
Ref first_variable_index(PyObject* inputs) {
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value))
    if (linear::is_variable_series(value)) return attr(value, names::index);
  return Ref();
}

bool has_nan(PyObject* series) {
  Ref nans = getattr(series, "hasnans");
  const int t = PyObject_IsTrue(nans.get());
  check_status(t);
  return t != 0;
}

// The steps where a data series has a value (is not NaN), as a bool array.
Ref has_value(PyObject* series) {
  Ref isna = call_method(series, "isna");
  Ref missing = call_method(isna.get(), "to_numpy");
  return check(PyNumber_Invert(missing.get()));
}

// On data a result has no value where a data operand has none (NaN passes
// through the series library's arithmetic): a month in which no week begins,
// a missing price. Every operand on `labels` is cut to the steps where all
// data series operands have a value, as a selection's block holds only the
// steps it keeps, so the result has no entry there on either side. (Compile
// itself refuses NaN it is given: "lb and ub must be finite".)
void cut_to_data_values(PyObject* inputs, PyObject* labels) {
  Ref keep;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    if (linear::is_variable_series(value) || !linear::is_series(value) || !has_nan(value)) continue;
    Ref held = has_value(value);
    keep = keep ? check(PyNumber_And(keep.get(), held.get())) : held;
  }
  if (!keep) return;
  Ref positions = linear::where_indices(keep.get());
  Ref kept = check(PyObject_GetItem(labels, positions.get()));
  pos = 0;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    Ref taken;
    if (linear::is_variable_series(value)) {
      Ref index = attr(value, names::index);
      if (!same_labels(index.get(), labels)) continue;  // compile names the mismatch
      taken = linear::gather(value, positions.get(), kept.get());
    } else if (linear::is_series(value)) {
      taken = call_method(value, "take", positions);
    } else {
      continue;
    }
    // Replacing the value of an existing key leaves the iteration valid.
    check_status(PyDict_SetItem(inputs, key, taken.get()));
  }
}

// The data series operands at the periods of the first variable operand's
// labels, and every operand cut to the steps where they have a value.
void data_at_first_variable(PyObject* inputs) {
  Ref labels = first_variable_index(inputs);
  if (!labels) return;
  data_at(inputs, labels.get());
  cut_to_data_values(inputs, labels.get());
}

void cut_to_common_labels(PyObject* inputs) {
  Ref common = common_labels(inputs);
  if (!common) return;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    if (!linear::is_variable_series(value)) continue;
    // Every operand holds the common labels, so no entry stands in.
    Ref taken = variable_at_labels(value, common.get(), value);
    if (taken.get() != value) check_status(PyDict_SetItem(inputs, key, taken.get()));
  }
}

// The operand passed under `key`, borrowed from `inputs`; NULL when none is.
PyObject* operand(PyObject* inputs, Name& key) {
  PyObject* value = PyDict_GetItemWithError(inputs, key.get());
  if (!value && PyErr_Occurred()) throw PyError{};
  return value;
}

// Clip compiles the clip of model variables only: with its input given as
// data, its variable operand is a limit, and compile's own check of the
// input would fail without saying why. Refused before compile instead,
// naming the input, the limits that hold variables and what would work.
[[noreturn]] void refuse_clip_of_data(PyObject* inputs, PyObject* fn) {
  Ref kind = check(PyType_GetName(Py_TYPE(fn)));
  Ref output = attr(fn, names::output), input = attr(fn, names::input);
  Ref output_id = attr(output.get(), names::id), input_id = attr(input.get(), names::id);
  std::vector<std::pair<const char*, Ref>> limits;
  for (auto [side, name] : {std::pair{"minimum", &names::minimum}, std::pair{"maximum", &names::maximum}}) {
    PyObject* limit = operand(inputs, *name);
    if (!limit || !linear::is_variable_series(limit)) continue;
    Ref dataset = attr(fn, *name);
    limits.emplace_back(side, attr(dataset.get(), names::id));
  }
  Ref held;
  if (limits.size() == 1) {
    held = check(PyUnicode_FromFormat("its %s %R holds", limits[0].first, limits[0].second.get()));
  } else if (limits.size() == 2) {
    held = check(PyUnicode_FromFormat("its minimum %R and maximum %R hold", limits[0].second.get(),
                                      limits[1].second.get()));
  } else {
    held = str("its limits hold");
  }
  PyErr_Format(PyExc_NotImplementedError,
               "%U %R cannot be compiled: its input %R holds data while %U model variables, and only model "
               "variables are clipped in a model; give the input as model variables too (columns fixed to "
               "the data's values, for %R or for the datasets it is computed from)",
               kind.get(), output_id.get(), input_id.get(), held.get(), input_id.get());
  throw PyError{};
}

// Clip bounds a step by a limit only where the limit has a value: compute's
// clip treats a missing limit as no limit. A data limit without a value
// becomes the infinity that bounds nothing (-inf below, +inf above), which
// compile takes as such; a variable limit on fewer steps is taken by label in
// compile itself.
void clip_limits(PyObject* inputs, PyObject* fn) {
  PyObject* input = operand(inputs, names::input);
  if (!input) return data_at_first_variable(inputs);
  if (!linear::is_variable_series(input)) refuse_clip_of_data(inputs, fn);
  Ref labels = attr(input, names::index);
  data_at(inputs, labels.get());
  for (auto [name, bound] : {std::pair{&names::minimum, -INFINITY}, std::pair{&names::maximum, INFINITY}}) {
    PyObject* limit = operand(inputs, *name);
    if (!limit || !linear::is_series(limit) || linear::is_variable_series(limit) || !has_nan(limit)) continue;
    Ref filled = call_method(limit, "fillna", floating(bound));
    check_status(PyDict_SetItem(inputs, name->get(), filled.get()));
  }
}

// Mask gives the input where the condition does not hold and the
// replacement where it does; on data a step holds no value where the input
// has none, or where the condition holds and the replacement has none. The
// operands are cut to the steps that hold a value, the input's order kept.
// The replacement is read only where the condition holds, so elsewhere any
// of its entries (or the input's, when it holds variables) may stand in.
void mask_operands(PyObject* inputs, PyObject* timeline, PyObject* condition, PyObject* resolution) {
  PyObject* input = operand(inputs, names::input);
  PyObject* replacement = operand(inputs, names::replacement);
  if (!input || !replacement || !(linear::is_variable_series(input) || linear::is_series(input)))
    return data_at_first_variable(inputs);
  const bool variable_input = linear::is_variable_series(input);
  const bool variable_replacement = linear::is_variable_series(replacement);
  const bool data_replacement = !variable_replacement && linear::is_series(replacement);
  Ref labels = attr(input, names::index);
  Ref repl = Ref::borrow(replacement);
  if (data_replacement) {
    Ref index = attr(replacement, names::index);
    if (!same_labels(index.get(), labels.get())) repl = at_periods_of(replacement, labels.get());
  }
  // Nothing missing: the common case, left as it is.
  if (variable_input) {
    if (!variable_replacement && !data_replacement) return;
    if (data_replacement && !has_nan(repl.get())) {
      check_status(PyDict_SetItem(inputs, names::replacement.get(), repl.get()));
      return;
    }
    if (variable_replacement) {
      Ref index = attr(replacement, names::index);
      if (same_labels(index.get(), labels.get())) return;
    }
  }
  Ref mask =
      linear::to_bool(timeline_get_condition_mask(timeline, labels.get(), condition, resolution).get());
  Ref masked_held;  // where the condition holds, whether the replacement has a value
  if (variable_replacement) {
    Ref index = attr(replacement, names::index);
    Ref rows = call_method(index.get(), "get_indexer", labels);
    masked_held = check(PyObject_RichCompare(rows.get(), integer(0).get(), Py_GE));
  } else if (data_replacement) {
    masked_held = has_value(repl.get());
  }
  Ref keep = check(PyNumber_Invert(mask.get()));
  if (masked_held) keep = check(PyNumber_Or(keep.get(), masked_held.get()));
  if (!variable_input) keep = check(PyNumber_And(keep.get(), has_value(input).get()));
  Ref positions = linear::where_indices(keep.get());
  Ref kept = check(PyObject_GetItem(labels.get(), positions.get()));
  Ref new_input = variable_input ? linear::gather(input, positions.get(), kept.get())
                                 : call_method(input, "take", positions);
  check_status(PyDict_SetItem(inputs, names::input.get(), new_input.get()));
  if (data_replacement) {
    Ref taken = call_method(repl.get(), "take", positions);
    check_status(PyDict_SetItem(inputs, names::replacement.get(), taken.get()));
  } else if (variable_replacement) {
    Ref stand_in;
    if (variable_input) {
      stand_in = new_input;
    } else if (linear::length(linear::fld(replacement, linear::f::vs_cols)) > 0) {
      Ref first = call(np("zeros"), integer(linear::length(kept.get())), kw("dtype", np("int64")));
      stand_in = linear::gather(replacement, first.get(), kept.get());
    }
    // Without any entry of the replacement, no masked step is kept and a
    // number stands in for it.
    Ref taken = stand_in ? variable_at_labels(replacement, kept.get(), stand_in.get()) : floating(0.0);
    check_status(PyDict_SetItem(inputs, names::replacement.get(), taken.get()));
  }
}

struct AlignmentEntry {
  StaticRef cls;
  Alignment how;
};
std::vector<AlignmentEntry*>& alignments() {
  static std::vector<AlignmentEntry*> entries;
  return entries;
}

// The alignment registered for `type` or the nearest class of its method
// resolution order that has one; NULL when none has.
Alignment alignment_of(PyTypeObject* type) {
  PyObject* mro = type->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
    for (const AlignmentEntry* e : alignments())
      if (e->cls.get() == PyTuple_GET_ITEM(mro, i)) return e->how;
  return nullptr;
}

}  // namespace

void align_sum(PyObject* inputs, PyObject*, PyObject*) {
  cut_to_common_labels(inputs);
  data_at_first_variable(inputs);
}

void align_mask(PyObject* inputs, PyObject* fn, PyObject* timeline) {
  Ref condition = attr(fn, names::condition);
  mask_operands(inputs, timeline, condition.get(), input_resolution(fn).get());
}

void align_clip(PyObject* inputs, PyObject* fn, PyObject*) { clip_limits(inputs, fn); }

void register_alignment(PyObject* d, const char* record, Alignment how) {
  auto* entry = new AlignmentEntry{{}, how};
  entry->cls.set(Ref::borrow(lookup_global(d, record).get()));
  alignments().push_back(entry);
}

void align_to_variables(PyObject* inputs, PyObject* fn, PyObject* timeline) {
  if (Alignment how = alignment_of(Py_TYPE(fn))) return how(inputs, fn, timeline);
  data_at_first_variable(inputs);
}

}  // namespace zz::engine::pipeline

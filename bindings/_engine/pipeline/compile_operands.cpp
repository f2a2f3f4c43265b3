// The data operands of a compiled function, put on the steps of its variable
// operand. A variable block holds only the steps or periods that have a value
// (a time selection keeps its selected steps, an aggregate of them its
// periods with a selected step, labelled by their first one), while data
// series hold every period start of the window. Compile combines operands by
// position, so a data series is first taken at the period of each variable
// entry, as compute's label alignment takes it; where the variable block
// misses a step, on data that step holds no value.
#include <cmath>

#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "common/call.h"

namespace zz::engine::pipeline {
namespace {

// labels.equals(other), the index's own comparison.
bool same_labels(PyObject* labels, PyObject* other) {
  Ref same = call_method(labels, "equals", other);
  const int t = PyObject_IsTrue(same.get());
  check_status(t);
  return t != 0;
}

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

}  // namespace

void align_to_variables(PyObject* inputs, bool common_steps) {
  Ref first_index;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    if (!linear::is_variable_series(value)) continue;
    first_index = attr(value, names::index);
    break;
  }
  if (!first_index) return;
  if (common_steps) {
    // A sum of series has a value only where every operand has one.
    Ref common = common_labels(inputs);
    pos = 0;
    while (PyDict_Next(inputs, &pos, &key, &value)) {
      if (!linear::is_variable_series(value)) continue;
      Ref index = attr(value, names::index);
      if (same_labels(index.get(), common.get())) continue;
      Ref rows = call_method(index.get(), "get_indexer", common);
      Ref taken = linear::gather(value, rows.get(), common.get());
      check_status(PyDict_SetItem(inputs, key, taken.get()));
    }
    first_index = common;
  }
  PyObject* labels = first_index.get();
  pos = 0;
  while (PyDict_Next(inputs, &pos, &key, &value)) {
    if (linear::is_variable_series(value) || !linear::is_series(value)) continue;
    Ref index = attr(value, names::index);
    if (same_labels(index.get(), labels)) continue;
    Ref aligned = at_periods_of(value, labels);
    // Replacing the value of an existing key leaves the iteration valid.
    check_status(PyDict_SetItem(inputs, key, aligned.get()));
  }
}

}  // namespace zz::engine::pipeline

// What the compile operations of the period functions share: period groups
// of a variable series, the per-period sum rows, the array operations with a
// fixed element type of their result, and a gather over any operand kind.
//
// Internal C++ (no module attributes); tests reach them through
// compile_helper_internals(). Every function returns a new reference and
// throws PyError with the Python exception set. The array helpers run one C++
// pass over canonical arrays (exact ndarray, native byte order, aligned,
// C-contiguous, the expected dtype; plain int/float scalars) and otherwise
// evaluate the numpy expression, so results, dtypes and errors are numpy's.
// Inputs are never written.
#pragma once

#include "common/ref.h"

namespace zz::engine::pipeline {

// Groups(variables=input, allocation, index): the period number of every
// element of `input` (a VariableSeries over steps of the timeline), dense
// 0..G-1 in chronological order of the periods (across a clock change too),
// and the timestamp of each period's first element. KeyError for an element
// that is no step of the timeline.
Ref calculate_groups(PyObject* timeline, PyObject* input, PyObject* resolution);

// `groups` (of calculate_groups) with each period labelled as the bill labels
// it: by the period's first step in the window (timeline.get_as), not by its
// first element, which after a selection lies later. Every compiled period
// series then carries the labels of the computed one, so joins and later
// period steps see the same periods on both sides.
Ref at_period_starts(PyObject* timeline, PyObject* groups, PyObject* resolution);

// One equality row per element g of `output`: output_g - sum over the input
// elements i with allocation_i == g of coef_i * input_i = rhs_g. `coef` is a
// number or one value per input element (NULL: 1.0), `rhs` a number or one
// value per group (NULL: 0.0). The caller guarantees the allocation's range.
Ref output_is_sum_per_group(PyObject* output, PyObject* input, PyObject* allocation, PyObject* coef = nullptr,
                            PyObject* rhs = nullptr);

// numpy maximum / minimum of two arrays (or an array and a scalar), float64.
Ref pairwise_max(PyObject* a, PyObject* b);
Ref pairwise_min(PyObject* a, PyObject* b);

// Reductions along axis 1 of a 2-D array, one element per row.
Ref row_any(PyObject* m);     // bool
Ref row_argmax(PyObject* m);  // int64: first largest (first true) column
Ref row_max(PyObject* x);     // float64
Ref row_min(PyObject* x);     // float64
Ref row_sum(PyObject* m);     // int64: for bool rows the number of true elements

// numpy where(condition, a, b), float64.
Ref where(PyObject* condition, PyObject* a, PyObject* b);

// The part of `x` that `indexer` selects, of the same kind as x: a
// VariableSeries' gather (labelled by `index`), a series' or an array's
// subscript; anything else (a number) is returned unchanged.
Ref gather(PyObject* x, PyObject* indexer, PyObject* index);

// labels.equals(other), the index's own comparison (true at once for one
// object).
bool same_labels(PyObject* labels, PyObject* other);

// The VariableSeries `vs` taken by label at `labels`: where `vs` holds no
// such label, the entry at that position of `stand_in` (a VariableSeries on
// `labels`) takes its place. `vs` itself when it is on `labels` already.
Ref variable_at_labels(PyObject* vs, PyObject* labels, PyObject* stand_in);

// ---- what the records' compute and compile operations share ------------------

// values[allocation]: the value of its group for every element.
Ref take_per_group(PyObject* values, PyObject* allocation);

// The compile operations' first check: AssertionError "no variable operand"
// when `input` is no VariableSeries and assertions are on.
void require_variable_input(PyObject* input);

// FunctionBlock(output, auxiliaries, equalities, inequalities); NULL
// arguments take the field's default (an empty tuple, None).
Ref function_block(PyObject* output, PyObject* auxiliaries = nullptr, PyObject* equalities = nullptr,
                   PyObject* inequalities = nullptr);

// Whether `self` is an instance of exactly the module class `cls`: a
// subclass may override the record's internal methods, which are then called
// through the instance.
bool exact_record(PyObject* self, const char* cls);

// The column `n` places after `start`; OverflowError past the int64 range.
long long column_after(long long start, long long n);

// The timeline's services, through the instance when it is of a subclass
// (whose overrides then apply), else directly.
Ref timeline_group_by(PyObject* timeline, PyObject* series, PyObject* resolution, PyObject* agg_func);
// A condition's mask at the labels of a series (`series`' index, or
// `index`) of `resolution`. Where the window cuts the period of that
// resolution its first step lies in, the entry labelled with that step is
// the condition's value at the period's own start (a time condition; the
// highest and lowest values are no reading of the calendar), so a period is
// seen alike wherever the window starts; every other entry is the
// timeline's own.
Ref timeline_build_condition_mask(PyObject* timeline, PyObject* series, PyObject* condition,
                                  PyObject* resolution);
Ref timeline_get_condition_mask(PyObject* timeline, PyObject* index, PyObject* condition,
                                PyObject* resolution);

}  // namespace zz::engine::pipeline

// What the pipeline function records share: the two shared validators, the
// parameter shapes of compute/compile, and the checks and timeline calls
// their bodies use.
#pragma once

#include <initializer_list>
#include <span>

#include "_engine/pipeline/pipeline.h"
#include "_engine/state.h"
#include "common/function.h"
#include "common/ref.h"

namespace zz::engine::pipeline {

using engine::attr;
using engine::ClassMember;
using engine::global;
using engine::Name;
// isinstance(obj, <module global class_name>).
inline bool is_instance(PyObject* obj, const char* class_name) {
  return engine::is_instance(obj, global(class_name));
}

// The text a unit or resolution shows in messages: its value text.
Ref value_text(PyObject* member);

// Raises AssertionError(message) when assertions are on: throws PyError.
// With assertions off it does nothing.
void fail_assertion(Ref message);
// a < b, a > b... with the operands' own comparison; throws PyError.
bool compare(PyObject* a, PyObject* b, int op);
// The same for resolutions: two Resolution members compare by declaration
// position (finer is smaller) without a call; anything else as compare().
bool compare_resolutions(PyObject* a, PyObject* b, int op);
// isinstance(op, Dataset).
bool is_dataset(PyObject* op);

// The shared validators: every operand's unit agrees; the Dataset operands'
// resolutions agree. Throw PyError (AssertionError) on a mismatch.
void assert_units_match(std::span<PyObject* const> operands);
void assert_resolutions_match(std::span<PyObject* const> operands);
inline void assert_units_match(std::initializer_list<PyObject*> operands) {
  assert_units_match(std::span<PyObject* const>(operands.begin(), operands.size()));
}
inline void assert_resolutions_match(std::initializer_list<PyObject*> operands) {
  assert_resolutions_match(std::span<PyObject* const>(operands.begin(), operands.size()));
}

// Parameter shapes shared by compute/compile.
Param timeline_param(const char* name);
Param column_param(const char* name);
Param convex_param(const char* name);
Param operand_param(const char* name, const char* annotation);
Param instance_param(const char* name, const char* annotation, const StaticRef& type, bool kw_only = false);

// The result of an after-validator: the record itself.
inline PyObject* return_self(Args& a) { return Py_NewRef(a.self); }

// Annotations the records' operations share.
inline constexpr const char* kOperandsAnnotation = "dict[str, Operand | None]";
inline constexpr const char* kAnyValue = "VariableSeries | pd.Series | float";

// input_operands(): a new dict of the named fields, in order.
PyObject* operands_of(PyObject* self, std::initializer_list<Name*> names);

// The checks of a record that changes resolution: the output at the
// function's resolution, the function's resolution on the required side of
// the input's (`op`), and equal units of input and output.
void check_resolution_change(PyObject* self, const char* output_message, int op, const char* order_message);

// The input must be at `required` or finer for a time condition to be
// decided on it; `record` names the record in the message.
void check_condition_resolution(const char* record, PyObject* condition, PyObject* input_resolution);

// record.input.resolution: the resolution of the series a Select or Mask
// reads its condition at.
Ref input_resolution(PyObject* record);

// timeline.get_as(resolution) and new pandas series: pipeline.h
// (period_starts, new_series).

}  // namespace zz::engine::pipeline

// What the pipeline function records share: the two shared validators, the
// parameter shapes of compute/compile, and the stand-in body of operations
// that are not built yet.
#pragma once

#include <initializer_list>
#include <span>

#include "common/function.h"
#include "_engine/state.h"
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

// Body of an operation whose implementation belongs to a later step: raises
// NotImplementedError naming the operation. `what` is "Record.method".
PyObject* raise_not_built(const char* what);

// An operation whose body is not built yet, as a FunctionSpec impl.
#define ZZ_NOT_BUILT(what) \
  [](::zz::Args&) -> PyObject* { return ::zz::engine::pipeline::raise_not_built(what); }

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

// The timeline's services as the operations call them: the C++ directly on
// a Timeline, the instance's own methods on a subclass (whose overrides then
// apply).
Ref get_as(PyObject* timeline, PyObject* resolution);
Ref get_condition_mask(PyObject* timeline, PyObject* index, PyObject* condition);
Ref build_condition_mask(PyObject* timeline, PyObject* series, PyObject* condition);

// pandas.Series(values, index=index) (and name=name unless NULL), through the
// public constructor, so scalar values broadcast. (pipeline.h's new_series
// takes an array and may use the library's internal constructor.)
Ref make_series(PyObject* values, PyObject* index, PyObject* name = nullptr);

}  // namespace zz::engine::pipeline

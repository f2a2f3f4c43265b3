// Definitions of this folder in the module body (stand-ins until built).
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/placeholder.h"
#include "common/call.h"

namespace zz::engine {

bool create_linear_types(PyObject* module) {
  if (!placeholder_native_type(module, "ConstraintSeries", types::ConstraintSeries)) return false;
  if (!placeholder_native_type(module, "ConstraintTerm", types::ConstraintTerm)) return false;
  if (!placeholder_native_type(module, "FunctionBlock", types::FunctionBlock)) return false;
  if (!placeholder_native_type(module, "GroupTerm", types::GroupTerm)) return false;
  if (!placeholder_native_type(module, "GroupedValues", types::GroupedValues)) return false;
  if (!placeholder_native_type(module, "Groups", types::Groups)) return false;
  if (!placeholder_native_type(module, "Slots", types::Slots)) return false;
  if (!placeholder_native_type(module, "VariableSeries", types::VariableSeries)) return false;
  if (!placeholder_native_type(module, "EqualitySeries", types::EqualitySeries, types::ConstraintSeries.get())) return false;
  if (!placeholder_native_type(module, "InequalitySeries", types::InequalitySeries, types::ConstraintSeries.get())) return false;
  return true;
}

bool define_BoolArray(PyObject* d) {
  return placeholder_alias(d, "BoolArray");
}

bool define_ConstraintSeries(PyObject* d) {
  return expect_native(d, "ConstraintSeries");
}

bool define_ConstraintTerm(PyObject* d) {
  return expect_native(d, "ConstraintTerm");
}

bool define_Float64Array(PyObject* d) {
  return placeholder_alias(d, "Float64Array");
}

bool define_FunctionBlock(PyObject* d) {
  return expect_native(d, "FunctionBlock");
}

bool define_GroupTerm(PyObject* d) {
  return expect_native(d, "GroupTerm");
}

bool define_GroupedValues(PyObject* d) {
  return expect_native(d, "GroupedValues");
}

bool define_Groups(PyObject* d) {
  return expect_native(d, "Groups");
}

bool define_Int32Array(PyObject* d) {
  return placeholder_alias(d, "Int32Array");
}

bool define_Int64Array(PyObject* d) {
  return placeholder_alias(d, "Int64Array");
}

bool define_Slots(PyObject* d) {
  return expect_native(d, "Slots");
}

bool define_VariableSeries(PyObject* d) {
  return expect_native(d, "VariableSeries");
}

bool define__T(PyObject* d) {
  Ref tv = call(PyDict_GetItemString(d, "TypeVar"), str("_T"));
  return tv && PyDict_SetItemString(d, "_T", tv.get()) == 0;
}

bool define_Coef(PyObject* d) {
  return placeholder_alias(d, "Coef");
}

bool define_EqualitySeries(PyObject* d) {
  return expect_native(d, "EqualitySeries");
}

bool define_Factor(PyObject* d) {
  return placeholder_alias(d, "Factor");
}

bool define_InequalitySeries(PyObject* d) {
  return expect_native(d, "InequalitySeries");
}

bool define_ConstraintTermLike(PyObject* d) {
  return placeholder_alias(d, "ConstraintTermLike");
}

bool define_GroupTermLike(PyObject* d) {
  return placeholder_alias(d, "GroupTermLike");
}

}  // namespace zz::engine

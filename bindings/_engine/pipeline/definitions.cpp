// Definitions of this folder in the module body (stand-ins until built).
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/placeholder.h"
#include "common/call.h"

namespace zz::engine {

bool create_pipeline_types(PyObject* module) {
  if (!placeholder_native_type(module, "ExecutionContext", types::ExecutionContext)) return false;
  return true;
}

bool define_Add(PyObject* d) {
  return placeholder_model(d, "Add");
}

bool define_Aggregate(PyObject* d) {
  return placeholder_model(d, "Aggregate");
}

bool define_Clip(PyObject* d) {
  return placeholder_model(d, "Clip");
}

bool define_Constant(PyObject* d) {
  return placeholder_model(d, "Constant");
}

bool define_Divide(PyObject* d) {
  return placeholder_model(d, "Divide");
}

bool define_Lookup(PyObject* d) {
  return placeholder_model(d, "Lookup");
}

bool define_Mask(PyObject* d) {
  return placeholder_model(d, "Mask");
}

bool define_Multiply(PyObject* d) {
  return placeholder_model(d, "Multiply");
}

bool define_Resample(PyObject* d) {
  return placeholder_model(d, "Resample");
}

bool define_Select(PyObject* d) {
  return placeholder_model(d, "Select");
}

bool define_Subtract(PyObject* d) {
  return placeholder_model(d, "Subtract");
}

bool define_ExecutionContext(PyObject* d) {
  return expect_native(d, "ExecutionContext");
}

bool define_run_pipeline(PyObject* d) {
  return placeholder_function(d, "run_pipeline");
}

bool define_Function(PyObject* d) {
  return placeholder_alias(d, "Function");
}

}  // namespace zz::engine

// Definitions of this folder in the module body: the execution context and
// the pipeline run (stand-ins until built) and the union of the function
// records. The records themselves live in *_records.cpp.
#include "_engine/definitions.h"

#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "_engine/placeholder.h"
#include "common/call.h"

namespace zz::engine {

bool create_pipeline_types(PyObject* module) {
  if (!placeholder_native_type(module, "ExecutionContext", types::ExecutionContext)) return false;
  return true;
}

bool define_ExecutionContext(PyObject* d) { return expect_native(d, "ExecutionContext"); }

bool define_run_pipeline(PyObject* d) { return placeholder_function(d, "run_pipeline"); }

// Read by its "type" tag; the member order is the order in which the model
// library lists the expected tags.
bool define_Function(PyObject* d) {
  return model::bind(d, "Function",
                     model::discriminated_union(d,
                                                {"Constant", "Add", "Subtract", "Divide", "Multiply",
                                                 "Aggregate", "Resample", "Select", "Mask", "Clip", "Lookup"},
                                                "type"));
}

}  // namespace zz::engine

// The union of the function records. The records themselves live in
// *_records.cpp, the execution context and the run in execution.cpp.
#include "_engine/definitions.h"

#include "_engine/engine.h"
#include "_engine/model/model_builder.h"
#include "common/call.h"

namespace zz::engine {

// Read by its "type" tag; the member order is the order in which the model
// library lists the expected tags.
void define_Function(PyObject* d) {
  return model::bind(d, "Function",
                     model::discriminated_union(d,
                                                {"Constant", "Add", "Subtract", "Divide", "Multiply",
                                                 "Aggregate", "Resample", "Select", "Mask", "Clip", "Lookup"},
                                                "type"));
}

}  // namespace zz::engine

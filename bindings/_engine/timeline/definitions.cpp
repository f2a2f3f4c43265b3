// Definitions of this folder in the module body (stand-ins until built).
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/placeholder.h"
#include "common/call.h"

namespace zz::engine {

bool create_timeline_types(PyObject* module) {
  if (!placeholder_native_type(module, "Timeline", types::Timeline)) return false;
  return true;
}

bool define_Timeline(PyObject* d) {
  return expect_native(d, "Timeline");
}

bool define_build_timeline(PyObject* d) {
  return placeholder_function(d, "build_timeline");
}

bool define__RESOLUTION_ACCESSORS(PyObject* d) {
  return placeholder_constant(d, "_RESOLUTION_ACCESSORS");
}

}  // namespace zz::engine

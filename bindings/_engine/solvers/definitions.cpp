// Definitions of this folder in the module body (stand-ins until built).
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "_engine/placeholder.h"
#include "common/call.h"

namespace zz::engine {

bool define_Variable(PyObject* d) {
  Ref tv = call(PyDict_GetItemString(d, "TypeVar"), str("Variable"));
  return tv && PyDict_SetItemString(d, "Variable", tv.get()) == 0;
}

bool define_SolverAdapter(PyObject* d) {
  return placeholder_protocol(d, "SolverAdapter");
}

bool define_GurobiAdapter(PyObject* d) {
  return placeholder_class(d, "GurobiAdapter");
}

bool define_HighsAdapter(PyObject* d) {
  return placeholder_class(d, "HighsAdapter");
}

}  // namespace zz::engine

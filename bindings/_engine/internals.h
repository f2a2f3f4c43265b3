// Internal functions of the module that tests and benchmarks call directly.
// They are no attributes of _engine: the shared object exports one C entry
// point, zz_engine_internals(), which builds (on its first call) and returns a
// module object holding them (ctypes.PyDLL(_engine.__file__)). Nothing is
// registered when the module loads.
#pragma once

#include <span>

#include "common/function.h"

namespace zz::engine {

std::span<FunctionSpec> linear_internals();          // linear/internals.cpp
std::span<FunctionSpec> timeline_internals();        // timeline/internals.cpp
std::span<FunctionSpec> solvers_internals();         // solvers/internals.cpp
std::span<FunctionSpec> compile_helper_internals();  // pipeline/compile_helpers.cpp

}  // namespace zz::engine

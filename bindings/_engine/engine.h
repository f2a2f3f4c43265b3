// What the parts of the _engine module share: its name, its native classes
// and the definition hooks that the loading sequence calls in order.
#pragma once

#include "common/module.h"
#include "common/ref.h"

namespace zz::engine {

inline constexpr const char* kModuleName = "zedozevaza.bindings._engine";

// The twelve native classes, created before the module's imports.
namespace types {
#define ZZ_NATIVE(name) extern StaticRef name;
#include "_engine/names.def"
}  // namespace types

// Class creators, one per subsystem folder; each sets its classes as module
// attributes and in `types`. They throw PyError.
void create_linear_types(PyObject* module);    // linear/
void create_timeline_types(PyObject* module);  // timeline/
void create_pipeline_types(PyObject* module);  // pipeline/

// A definition of the module body: creates one name in the module namespace
// `d` (the module's dict), or throws PyError.
using Define = void (*)(PyObject* d);

}  // namespace zz::engine

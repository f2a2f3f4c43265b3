// Definition hooks of the module body, in the files of their subsystems:
// `void define_<Name>(PyObject* d)` for every name of _engine/names.def. Each
// creates its name in the module namespace `d`, or throws PyError.
#pragma once

#include "common/ref.h"

namespace zz::engine {

#define ZZ_DEFINE(name, folder) void define_##name(PyObject* d);
#include "_engine/names.def"

}  // namespace zz::engine

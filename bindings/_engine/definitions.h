// Definition hooks of the module body, in the files of their subsystems:
// `bool define_<Name>(PyObject* d)` for every name of _engine/names.def. Each
// creates its name in the module namespace `d` and returns true, or throws
// PyError (returning false with an exception set is accepted too).
#pragma once

#include "common/ref.h"

namespace zz::engine {

#define ZZ_DEFINE(name, folder) bool define_##name(PyObject* d);
#include "_engine/names.def"

}  // namespace zz::engine

// Stand-ins for definitions whose behaviour is not built yet. Each creates
// the right kind of object under its module name; anything callable raises
// NotImplementedError "<name> is not built yet" (raise_not_built in
// common/function.h, the one builder of that text). Each returns true or
// throws PyError.
#pragma once

#include "common/ref.h"

namespace zz::engine {

bool placeholder_protocol(PyObject* d, const char* name);  // class on typing.Protocol
bool placeholder_class(PyObject* d, const char* name);     // plain class
bool placeholder_function(PyObject* d, const char* name);  // module function
// A native class with no behaviour yet (subclassable, fields not built).
bool placeholder_native_type(PyObject* module, const char* name, StaticRef& slot, PyObject* base = nullptr);
// The native class `name` was created before the imports; its definition
// step only has to find it.
bool expect_native(PyObject* d, const char* name);

}  // namespace zz::engine

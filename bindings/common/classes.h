// Creating Python classes and callables from C++.
#pragma once

#include <functional>
#include <string_view>

#include "ref.h"

namespace zz {

using NativeCall = std::function<PyObject*(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)>;

// A builtin callable running `fn` (vectorcall convention). `fn` returns a
// new reference, or throws PyError (or returns NULL) with an exception set.
Ref make_native_callable(NativeCall fn);

// types.new_class(name, bases, kwds, exec_body): the class statement's own
// machinery (metaclass, __prepare__, __mro_entries__, __orig_bases__). `body`
// fills the class namespace and throws PyError on failure. `bases` is a tuple
// (may hold typing generics), `kwds` a dict or NULL. Throws PyError.
Ref new_class(const char* name, PyObject* bases, PyObject* kwds,
              const std::function<void(PyObject* ns)>& body);

// A class statement run from C++ in the module namespace `d`: new_class
// whose body starts with `__module__` (the module's __name__) and
// `__qualname__`, then `body` writes the rest. Throws PyError.
Ref make_class(PyObject* d, const char* name, std::string_view qualname, PyObject* bases, PyObject* kwds,
               const std::function<void(PyObject* ns)>& body);

// Writes `__module__` and `__qualname__` into a class namespace, as a class
// statement's body starts; through the namespace's own __setitem__ (enum's
// namespace is a mapping of its own). Throws PyError.
void name_class_body(PyObject* ns, PyObject* module_name, std::string_view qualname);
void name_class_body(PyObject* ns, const char* module_name, std::string_view qualname);

}  // namespace zz

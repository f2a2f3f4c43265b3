/*
 * Binds imported names into the module's namespace, looks them up again at call time, and keeps
 * the switch for public pandas constructors. Lookups go through loaded_dict, which throws while
 * there is no namespace; global_attr starts from global and follows an attribute path.
 */
#include "loader.h"

#include "call.h"
#include "function.h"
#include "module.h"

namespace zz {

void run_imports(PyObject* d, std::span<const Import> imports) {
  for (const Import& imp : imports) {
    Ref mod = import(imp.module);
    // "import numpy.typing as npt" binds the submodule itself.
    if (imp.alias) check_status(PyDict_SetItemString(d, imp.alias, mod.get()));
    for (const char* name : imp.names) check_status(PyDict_SetItemString(d, name, getattr(mod, name).get()));
  }
}

namespace {
PyObject* loaded_dict() {
  PyObject* d = module_dict();
  if (d == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the module is not loaded");
    throw PyError{};
  }
  return d;
}
}  // namespace

// The temporary reference ends here, so the result lives only as long as the namespace keeps it.
// Take a Ref before running code that could rebind the name, as global_attr does.
PyObject* global(const char* name) { return lookup_global(loaded_dict(), name).get(); }

PyObject* global(PyObject* key) { return lookup_global(loaded_dict(), key).get(); }

namespace {
bool g_public_pandas_only = false;
}

void use_public_pandas(bool on) { g_public_pandas_only = on; }

void clear_refusal() {
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
      PyErr_ExceptionMatches(PyExc_RecursionError))
    throw PyError{};
  PyErr_Clear();
}

bool public_pandas_only() { return g_public_pandas_only; }

FunctionSpec public_pandas_switch() {
  return {.name = "use_public_pandas",
          .impl = [](Args& a) -> PyObject* {
            auto [on] = a.unpack<1>();
            use_public_pandas(on == Py_True);
            Py_RETURN_NONE;
          },
          .params = {{.name = "on", .kind = Kind::Bool}}};
}

Ref global_attr(const char* name, std::initializer_list<const char*> path) {
  Ref cur = Ref::borrow(global(name));
  for (const char* attr : path) cur = getattr(cur, attr);
  return cur;
}

}  // namespace zz

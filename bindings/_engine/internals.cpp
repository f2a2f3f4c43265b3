/*
 * Gathers the function specs of four subsystems into one module object on the first call and keeps
 * it, so later calls return a new reference to the same object.
 */
#include "_engine/internals.h"

#include "_engine/engine.h"

namespace zz::engine {
namespace {
StaticRef g_internals;
}
}  // namespace zz::engine

extern "C" __attribute__((visibility("default"))) PyObject* zz_engine_internals() {
  using namespace zz;
  using namespace zz::engine;
  return guarded([]() -> PyObject* {
    if (!g_internals) {
      PyObject* d = module_dict();
      if (d == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "_engine is not loaded");
        return nullptr;
      }
      Ref mod = check(PyModule_New("zedozevaza.bindings._engine.internals"));
      PyObject* md = PyModule_GetDict(mod.get());
      for (auto specs :
           {linear_internals(), timeline_internals(), solvers_internals(), compile_helper_internals()})
        for (FunctionSpec& s : specs) add_function(md, s, d, nullptr);
      // Stored only after the last function is added, so an exception on the way leaves the slot
      // empty.
      g_internals.set(std::move(mod));
    }
    return Py_NewRef(g_internals.get());
  });
}

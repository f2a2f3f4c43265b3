/*
 * Turns C++ closures into Python callables and uses them to build classes. A closure lives on the
 * heap inside a capsule, which the builtin function holds as its self and run_call unpacks on each
 * call. new_class passes such a callable to types.new_class as exec_body, and make_class adds the
 * naming entries before the caller's body runs.
 */
#include "classes.h"

#include "call.h"

namespace zz {
namespace {

const char* kCapsuleName = "zz.native_call";

void destroy_call(PyObject* capsule) {
  delete static_cast<NativeCall*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

PyObject* run_call(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto* fn = static_cast<NativeCall*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (!fn) return nullptr;
  // Exceptions thrown by the closure must not unwind into the interpreter's C frames, so it runs
  // inside guarded.
  return guarded([&] { return (*fn)(args, PyVectorcall_NARGS(nargs), kwnames); });
}

// Function objects keep a pointer to this definition instead of copying it, so it needs static
// lifetime.
PyMethodDef g_call_def = {"native_call",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_call)),
                          METH_FASTCALL | METH_KEYWORDS, nullptr};

StaticRef g_new_class;

}  // namespace

Ref make_native_callable(NativeCall fn) {
  auto* heap = new NativeCall(std::move(fn));
  Ref capsule(PyCapsule_New(heap, kCapsuleName, destroy_call));
  // Until the capsule exists nothing else owns the closure. Afterwards destroy_call frees it, even
  // if creating the function below fails.
  if (!capsule) {
    delete heap;
    throw PyError{};
  }
  return check(PyCFunction_NewEx(&g_call_def, capsule.get(), nullptr));
}

Ref new_class(const char* name, PyObject* bases, PyObject* kwds,
              const std::function<void(PyObject* ns)>& body) {
  if (!g_new_class) g_new_class.set(getattr(import("types"), "new_class"));
  // The body runs synchronously inside new_class, so the callable may refer
  // to `body` by reference.
  const auto* body_ptr = &body;
  Ref exec_body =
      make_native_callable([body_ptr](PyObject* const* args, Py_ssize_t nargs, PyObject*) -> PyObject* {
        if (nargs != 1) {
          PyErr_SetString(PyExc_TypeError, "exec_body takes the class namespace");
          return nullptr;
        }
        (*body_ptr)(args[0]);
        return Py_NewRef(Py_None);
      });
  // The temporary name string lives until the end of this full expression, so the borrowed pointer
  // that call takes stays valid throughout.
  return call(g_new_class.get(), str(name), bases, kwds ? kwds : Py_None, exec_body);
}

Ref make_class(PyObject* d, const char* name, std::string_view qualname, PyObject* bases, PyObject* kwds,
               const std::function<void(PyObject* ns)>& body) {
  PyObject* module_name = lookup_global(d, "__name__").get();
  return new_class(name, bases, kwds, [&](PyObject* ns) {
    // Written first, so body can still replace either entry.
    name_class_body(ns, module_name, qualname);
    body(ns);
  });
}

void name_class_body(PyObject* ns, PyObject* module_name, std::string_view qualname) {
  // Interned on first use and shared by later calls to this function.
  static StaticRef module_key, qualname_key;
  if (!module_key) module_key.set(check(PyUnicode_InternFromString("__module__")));
  if (!qualname_key) qualname_key.set(check(PyUnicode_InternFromString("__qualname__")));
  Ref qual = str(qualname);
  check_status(PyObject_SetItem(ns, module_key.get(), module_name));
  check_status(PyObject_SetItem(ns, qualname_key.get(), qual.get()));
}

void name_class_body(PyObject* ns, const char* module_name, std::string_view qualname) {
  Ref mod = str(module_name);
  name_class_body(ns, mod.get(), qualname);
}

}  // namespace zz

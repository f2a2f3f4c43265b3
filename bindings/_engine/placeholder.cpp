/*
 * Fills a module's namespace with named classes, functions and native types that can be imported,
 * looked up and, for the classes, subclassed, but raise through `raise_not_built` once called or
 * constructed. Protocol classes are the exception: they get a base and empty annotations, and no
 * raising method. Python-level entries share `not_built`, while native types raise from their
 * `tp_new` slot. Failures inside the builders leave as a thrown `PyError`, so a returned true
 * means the name was stored.
 */
#include "_engine/placeholder.h"

#include <string>
#include <vector>

#include "_engine/engine.h"
#include "common/call.h"
#include "common/classes.h"
#include "common/function.h"

namespace zz::engine {
namespace {

bool class_on(PyObject* d, const char* name, const char* base_name) {
  Ref bases = check(tuple({lookup_global(d, base_name).get()}));
  Ref cls = check(new_class(name, bases.get(), nullptr, [&](PyObject* ns) {
    name_class_body(ns, kModuleName, name);
    Ref ann = check(PyDict_New());
    check_status(PyObject_SetItem(ns, check(str("__annotations__")).get(), ann.get()));
    return true;
  }));
  check_status(PyDict_SetItemString(d, name, cls.get()));
  return true;
}

// Names the function, or for a method the class of the instance.
PyObject* not_built(Args& a) {
  // The spec shared by the classes is named `__init__`, which would tell a caller nothing, so the
  // instance's type is named. For a subclass B of a placeholder A, the error names B.
  if (!a.self) return raise_not_built(a.spec->name);
  return raise_not_built(check(PyType_GetName(Py_TYPE(a.self))).get());
}

FunctionSpec g_not_built_init{.name = "__init__",
                              .impl = not_built,
                              .params = {{.name = "args", .var_positional = true},
                                         {.name = "kwargs", .var_keyword = true}},
                              .binding = Binding::Method};

// The interpreter calls this slot directly, so a failed name lookup returns null with the Python
// error set instead of throwing through C frames.
PyObject* native_not_built(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  return name ? raise_not_built(name.get()) : nullptr;
}

// One spec per placeholder function; kept for the life of the module.
std::vector<FunctionSpec*>& specs() {
  static std::vector<FunctionSpec*> v;
  return v;
}

}  // namespace

bool placeholder_protocol(PyObject* d, const char* name) { return class_on(d, name, "Protocol"); }

bool placeholder_class(PyObject* d, const char* name) {
  Ref bases = check(PyTuple_New(0));
  Ref cls = check(new_class(name, bases.get(), nullptr, [&](PyObject* ns) {
    // The class statement's own __qualname__ is the name itself.
    name_class_body(ns, kModuleName, name);
    return add_function(ns, g_not_built_init, d, name);
  }));
  check_status(PyDict_SetItemString(d, name, cls.get()));
  return true;
}

bool placeholder_function(PyObject* d, const char* name) {
  // Taking any positional and keyword arguments lets every call reach `not_built`, rather than
  // fail first on a signature mismatch.
  auto* spec = new FunctionSpec{.name = name,
                                .impl = not_built,
                                .params = {{.name = "args", .var_positional = true},
                                           {.name = "kwargs", .var_keyword = true}}};
  specs().push_back(spec);
  check_status(PyDict_SetItemString(d, name, check(make_function(*spec, d, nullptr)).get()));
  return true;
}

bool placeholder_native_type(PyObject* module, const char* name, StaticRef& slot, PyObject* base) {
  // The type keeps pointers into its spec: both live as long as the process.
  auto* full_name = new std::string(std::string(kModuleName) + "." + name);
  static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(native_not_built)}, {0, nullptr}};
  auto* spec = new PyType_Spec{full_name->c_str(), sizeof(PyObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  Ref type = check(PyType_FromModuleAndSpec(module, spec, base));
  // This call takes its own reference, leaving the one in `type` free to move into `slot`.
  check_status(PyModule_AddObjectRef(module, name, type.get()));
  slot.set(std::move(type));
  return true;
}

bool expect_native(PyObject* d, const char* name) {
  Ref key = check(str(name));
  // Null without an error set means the key is absent, which becomes a SystemError; an error from
  // the lookup itself is passed on unchanged.
  if (PyDict_GetItemWithError(d, key.get())) return true;
  if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "native class %s was not created", name);
  throw PyError{};
}

}  // namespace zz::engine

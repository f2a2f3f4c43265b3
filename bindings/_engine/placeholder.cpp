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
  PyObject* base = PyDict_GetItemString(d, base_name);
  if (!base) {
    PyErr_Format(PyExc_SystemError, "%s needs %s", name, base_name);
    return false;
  }
  Ref bases = tuple({base});
  if (!bases) return false;
  Ref cls = new_class(name, bases.get(), nullptr, [&](PyObject* ns) {
    Ref mod = str(kModuleName), qual = str(name), ann(PyDict_New());
    return mod && qual && ann && PyObject_SetItem(ns, str("__module__").get(), mod.get()) == 0 &&
           PyObject_SetItem(ns, str("__qualname__").get(), qual.get()) == 0 &&
           PyObject_SetItem(ns, str("__annotations__").get(), ann.get()) == 0;
  });
  return cls && PyDict_SetItemString(d, name, cls.get()) == 0;
}

// Names the function, or for a method the class of the instance.
PyObject* not_built(Args& a) {
  if (!a.self) {
    PyErr_Format(PyExc_NotImplementedError, "%s is not built yet", a.spec->name);
    return nullptr;
  }
  Ref name(PyType_GetName(Py_TYPE(a.self)));
  if (name) PyErr_Format(PyExc_NotImplementedError, "%U is not built yet", name.get());
  return nullptr;
}

FunctionSpec g_not_built_init{.name = "__init__",
                              .impl = not_built,
                              .params = {{.name = "args", .var_positional = true},
                                         {.name = "kwargs", .var_keyword = true}},
                              .binding = Binding::Method};

PyObject* native_not_built(PyTypeObject* type, PyObject*, PyObject*) {
  Ref name(PyType_GetName(type));
  if (name) PyErr_Format(PyExc_NotImplementedError, "%U is not built yet", name.get());
  return nullptr;
}

// One spec per placeholder function; kept for the life of the module.
std::vector<FunctionSpec*>& specs() {
  static std::vector<FunctionSpec*> v;
  return v;
}

}  // namespace

bool placeholder_protocol(PyObject* d, const char* name) { return class_on(d, name, "Protocol"); }

bool placeholder_class(PyObject* d, const char* name) {
  Ref bases(PyTuple_New(0));
  if (!bases) return false;
  Ref cls = new_class(name, bases.get(), nullptr, [&](PyObject* ns) {
    Ref mod = str(kModuleName);
    return mod && PyObject_SetItem(ns, str("__module__").get(), mod.get()) == 0 &&
           add_function(ns, g_not_built_init, d, name);
  });
  return cls && PyDict_SetItemString(d, name, cls.get()) == 0;
}

bool placeholder_function(PyObject* d, const char* name) {
  auto* spec = new FunctionSpec{.name = name,
                                .impl = not_built,
                                .params = {{.name = "args", .var_positional = true},
                                           {.name = "kwargs", .var_keyword = true}}};
  specs().push_back(spec);
  Ref fn = make_function(*spec, d, nullptr);
  return fn && PyDict_SetItemString(d, name, fn.get()) == 0;
}

bool placeholder_native_type(PyObject* module, const char* name, StaticRef& slot, PyObject* base) {
  // The type keeps pointers into its spec: both live as long as the process.
  auto* full_name = new std::string(std::string(kModuleName) + "." + name);
  static PyType_Slot slots[] = {{Py_tp_new, reinterpret_cast<void*>(native_not_built)}, {0, nullptr}};
  auto* spec = new PyType_Spec{full_name->c_str(), sizeof(PyObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  Ref type(PyType_FromModuleAndSpec(module, spec, base));
  if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) return false;
  slot.set(std::move(type));
  return true;
}

bool expect_native(PyObject* d, const char* name) {
  if (PyDict_GetItemString(d, name)) return true;
  PyErr_Format(PyExc_SystemError, "native class %s was not created", name);
  return false;
}

}  // namespace zz::engine

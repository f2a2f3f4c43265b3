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

PyObject* not_built(Args&) {
  PyErr_SetString(PyExc_NotImplementedError, "this operation is not built yet");
  return nullptr;
}

// One spec per placeholder function; kept for the life of the module.
std::vector<FunctionSpec*>& specs() {
  static std::vector<FunctionSpec*> v;
  return v;
}

}  // namespace

bool placeholder_model(PyObject* d, const char* name) { return class_on(d, name, "BaseModel"); }
bool placeholder_enum(PyObject* d, const char* name) { return class_on(d, name, "StrEnum"); }
bool placeholder_protocol(PyObject* d, const char* name) { return class_on(d, name, "Protocol"); }

bool placeholder_class(PyObject* d, const char* name) {
  Ref bases(PyTuple_New(0));
  if (!bases) return false;
  Ref cls = new_class(name, bases.get(), nullptr, [&](PyObject* ns) {
    Ref mod = str(kModuleName);
    return mod && PyObject_SetItem(ns, str("__module__").get(), mod.get()) == 0;
  });
  return cls && PyDict_SetItemString(d, name, cls.get()) == 0;
}

bool placeholder_alias(PyObject* d, const char* name) {
  Ref typing = import("typing");
  Ref any = typing ? getattr(typing, "Any") : Ref();
  return any && PyDict_SetItemString(d, name, any.get()) == 0;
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

bool placeholder_constant(PyObject* d, const char* name) {
  Ref value(PyFrozenSet_New(nullptr));
  return value && PyDict_SetItemString(d, name, value.get()) == 0;
}

bool placeholder_native_type(PyObject* module, const char* name, StaticRef& slot, PyObject* base) {
  // The type keeps pointers into its spec: both live as long as the process.
  auto* full_name = new std::string(std::string(kModuleName) + "." + name);
  static PyType_Slot slots[] = {{0, nullptr}};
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

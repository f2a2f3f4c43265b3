#include "module.h"

#include <frameobject.h>

#include <new>
#include <stdexcept>
#include <string>

namespace zz {
namespace {

// The module object this extension was initialised with. Held strongly so
// that its address can never be reused by another module object.
PyObject* g_module = nullptr;
PyObject* g_dict = nullptr;
bool g_debug = true;

void add_traceback_entry(const char* full_name) {
  PyObject* exc = PyErr_GetRaisedException();
  std::string func = std::string("init ") + full_name;
  PyCodeObject* code = PyCode_NewEmpty(full_name, func.c_str(), 1);
  PyObject* globals = code ? PyDict_New() : nullptr;
  PyFrameObject* frame = globals ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
  PyErr_SetRaisedException(exc);
  if (frame != nullptr) {
    PyTraceBack_Here(frame);
  } else {
    // Keep the original error; the entry is a convenience.
    PyObject* keep = PyErr_GetRaisedException();
    PyErr_Clear();
    PyErr_SetRaisedException(keep);
  }
  Py_XDECREF(frame);
  Py_XDECREF(globals);
  Py_XDECREF(code);
}

}  // namespace

PyObject* module_dict() noexcept { return g_dict; }

bool debug_enabled() noexcept { return g_debug; }

bool check_assertion(bool condition, const char* message) {
  if (condition || !g_debug) return true;
  if (message)
    PyErr_SetString(PyExc_AssertionError, message);
  else
    PyErr_SetNone(PyExc_AssertionError);
  return false;
}

int exec_module(const ModuleInfo& info, PyObject* module) {
  if (g_module == module) return 0;
  if (g_module != nullptr) {
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation is not supported.",
                 info.short_name);
    return -1;
  }
  g_module = Py_NewRef(module);
  Py_XSETREF(g_dict, Py_NewRef(PyModule_GetDict(module)));

  PyObject* key = PyUnicode_FromString("__debug__");
  PyObject* flag = key ? PyDict_GetItemWithError(PyEval_GetBuiltins(), key) : nullptr;
  Py_XDECREF(key);
  if (flag == nullptr && PyErr_Occurred()) {
    Py_CLEAR(g_module);
    return -1;
  }
  g_debug = flag == nullptr || flag == Py_True;

  // Native code that imports (PyImport_Import, numpy's lazy imports) reads
  // __builtins__ from the calling frame's globals, which for the modules'
  // trampolines is the module dict: give it the entry a source module has.
  if (PyDict_SetItemString(PyModule_GetDict(module), "__builtins__", PyEval_GetBuiltins()) < 0) {
    Py_CLEAR(g_module);
    return -1;
  }

  PyObject* done = guarded([&]() -> PyObject* {
    info.body(module);
    return Py_None;
  });
  const int status = done ? 0 : -1;
  if (status == 0) return 0;

  if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "module initialisation failed");
  // Forget everything this load made, so that a later import starts afresh.
  PyObject* exc = PyErr_GetRaisedException();
  clear_static_refs();
  if (info.reset) info.reset();
  Py_CLEAR(g_module);
  PyErr_SetRaisedException(exc);
  add_traceback_entry(info.full_name);
  return -1;
}

}  // namespace zz

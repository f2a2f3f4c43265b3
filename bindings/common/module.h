// Multi-phase module initialisation shared by the extension modules.
#pragma once

#include "ref.h"

namespace zz {

struct ModuleInfo {
  const char* short_name;          // "_engine": the re-initialisation message
  const char* full_name;           // "zedozevaza.bindings._engine": the traceback entry
  void (*body)(PyObject* module);  // fills the module; throws PyError
  void (*reset)() = nullptr;       // extra rollback of the module's own statics
};

// The Py_mod_exec step: the re-initialisation guard, the assertion switch,
// the body, and on failure the rollback of every static and the
// "init <module>" traceback entry.
int exec_module(const ModuleInfo& info, PyObject* module);

// The namespace of this extension's module (borrowed), from the start of
// its load on; NULL before. Held strongly and kept after a failed load:
// functions of classes that outlive a failed load then find that namespace,
// not freed memory.
PyObject* module_dict() noexcept;

// The assertion switch: the interpreter's __debug__, read when the module
// loaded.
bool debug_enabled() noexcept;

// Raises AssertionError (with `message`, or none when NULL) if the switch is
// on and `condition` is false. Returns false when it raised.
bool check_assertion(bool condition, const char* message = nullptr);

}  // namespace zz

// Declares PyInit_<name> for a module whose exec step is `info`.
#define ZZ_DEFINE_MODULE(name, info)                                                                   \
  static int zz_exec_##name(PyObject* m) { return ::zz::exec_module(info, m); }                        \
  static PyModuleDef_Slot zz_slots_##name[] = {{Py_mod_exec, reinterpret_cast<void*>(zz_exec_##name)}, \
                                               ZZ_MODULE_EXTRA_SLOTS{0, nullptr}};                     \
  static PyModuleDef zz_def_##name = {PyModuleDef_HEAD_INIT, #name,   nullptr, 0,      nullptr,        \
                                      zz_slots_##name,       nullptr, nullptr, nullptr};               \
  PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&zz_def_##name); }

#if PY_VERSION_HEX >= 0x030D0000
#define ZZ_MODULE_GIL_SLOT {Py_mod_gil, Py_MOD_GIL_USED},
#else
#define ZZ_MODULE_GIL_SLOT
#endif
#define ZZ_MODULE_EXTRA_SLOTS \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, ZZ_MODULE_GIL_SLOT

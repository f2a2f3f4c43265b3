// zedozevaza.bindings.logic: the loading sequence, the LogicBindings class
// and the module's internal objects (the two process-wide caches).
#include "common/module.h"

#include <vector>

#include "common/coroutine.h"
#include "common/loader.h"
#include "common/numpy.h"
#include "logic/logic.h"

namespace zz::logic {

StaticRef logic_bindings_type;

namespace {

StaticRef g_tariff_cache, g_holiday_cache, g_ttl;
StaticRef g_id_getter, g_value_getter;
StaticRef g_internals;

struct LogicBindingsObject {
  PyObject_HEAD PyObject* client;
};

LogicBindingsObject* as_bindings(PyObject* o) { return reinterpret_cast<LogicBindingsObject*>(o); }

PyObject* lb_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) as_bindings(self)->client = Py_NewRef(Py_None);
  return self;
}

PyObject* init_impl(Args& a) {
  auto [api_key] = a.unpack<1>();
  Ref client = call(global("APIClient"), kw("api_key", api_key));
  Py_SETREF(as_bindings(a.self)->client, client.release());
  Py_RETURN_NONE;
}

FunctionSpec g_init{.name = "__init__",
                    .impl = init_impl,
                    .params = {{.name = "api_key", .annotation = "ApiKey", .kind = Kind::Str}},
                    .binding = Binding::Method,
                    .self_type = &logic_bindings_type};

// The constructor is a function in the class, so that inspect.signature and
// help() show its parameter (a slot has none to show). Its annotation is
// ApiKey itself, the str type, which they show as `str`.
void add_constructor(PyObject* cls, PyObject* globals) {
  Ref init = make_function(g_init, globals, "LogicBindings");
  PyObject* api_key = global("ApiKey");  // borrowed from the module
  check_status(PyDict_SetItemString(getattr(init, "__annotations__").get(), "api_key", api_key));
  // The signature's parameters: self, api_key.
  Ref sig = getattr(init, "__signature__");
  Ref params = check(PySequence_List(call_method(getattr(sig, "parameters").get(), "values").get()));
  Ref param = call(getattr(PyList_GET_ITEM(params.get(), 1), "replace"), kw("annotation", api_key));
  check_status(PyList_SetItem(params.get(), 1, param.release()));
  setattr(init.get(), "__signature__", call(getattr(sig, "replace"), kw("parameters", params)).get());
  check_status(PyObject_SetAttrString(cls, "__init__", init.get()));
}

int lb_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_bindings(self)->client);
  return 0;
}

// Breaking a cycle leaves the instance usable-looking: the client is None,
// as in an instance whose constructor has not run.
int lb_clear(PyObject* self) {
  Py_SETREF(as_bindings(self)->client, Py_NewRef(Py_None));
  return 0;
}

void lb_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_bindings(self)->client);
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

void create_logic_bindings(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(lb_new)},
      {Py_tp_traverse, reinterpret_cast<void*>(lb_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(lb_clear)},
      {Py_tp_dealloc, reinterpret_cast<void*>(lb_dealloc)},
      {0, nullptr},
  };
  static PyType_Spec spec{"zedozevaza.bindings.logic.LogicBindings", sizeof(LogicBindingsObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  Ref type = check(PyType_FromModuleAndSpec(module, &spec, nullptr));
  check_status(PyModule_AddObjectRef(module, "LogicBindings", type.get()));
  logic_bindings_type.set(std::move(type));
}

const Import kImports[] = {
    {"datetime", "datetime", {}},
    {"uuid", "uuid", {}},
    {"typing", nullptr, {"TypeVar", "cast"}},
    {"highspy", "highspy", {}},
    {"pandas", "pd", {}},
    {"gurobipy", nullptr, {"Model", "Var"}},
    {"pydantic", nullptr, {"TypeAdapter"}},
    {"zedozevaza.api_client", nullptr, {"APIClient"}},
    {"zedozevaza.bindings._engine", "domain", {}},
    {"zedozevaza.bindings.timed_cache", nullptr, {"TimedCache"}},
    {"zedozevaza.component_cost", nullptr, {"ComponentCost"}},
    {"zedozevaza.models", nullptr, {"Dataset", "Holiday", "HolidayOccurrence", "Tariff", "TariffComponent"}},
};

void set_item(PyObject* d, const char* name, PyObject* value) {
  check_status(PyDict_SetItemString(d, name, value));
}

Ref attrgetter(const char* name) { return call(getattr(import("operator"), "attrgetter"), str(name)); }

void body(PyObject* module) {
  PyObject* d = PyModule_GetDict(module);
  create_logic_bindings(module);
  import_numpy();
  run_imports(d, kImports);

  set_item(d, "_FUNCTION_ADAPTER", call(global("TypeAdapter"), global_attr("domain", "Function")).get());
  set_item(d, "Variable", call(global("TypeVar"), str("Variable")).get());
  set_item(d, "ApiKey", reinterpret_cast<PyObject*>(&PyUnicode_Type));
  add_constructor(logic_bindings_type.get(), d);

  // One hour, as the total seconds of a timedelta: 3600.0.
  Ref hour = call(global_attr("datetime", "timedelta"), kw("hours", integer(1)));
  g_ttl.set(call_method(hour.get(), "total_seconds"));
  g_tariff_cache.set(call(global("TimedCache"), g_ttl.get()));
  g_holiday_cache.set(call(global("TimedCache"), g_ttl.get()));
  g_id_getter.set(attrgetter("id"));
  g_value_getter.set(attrgetter("value"));

  create_coroutine_type(module, kModuleName);
  // Marked as coroutine functions, so inspect.iscoroutinefunction and the
  // frameworks that ask it see what calling them returns.
  Ref mark = getattr(import("inspect"), "markcoroutinefunction");
  PyObject* cls = logic_bindings_type.get();
  for (FunctionSpec& s : coroutine_specs()) {
    Ref fn = make_function(s, d, "LogicBindings");
    fn = call(mark, fn);
    check_status(PyObject_SetAttrString(cls, s.name, fn.get()));
  }
}

const ModuleInfo kInfo{.short_name = "logic", .full_name = kModuleName, .body = body};

}  // namespace

PyObject* tariff_cache() { return g_tariff_cache.get(); }
PyObject* holiday_cache() { return g_holiday_cache.get(); }
PyObject* id_getter() { return g_id_getter.get(); }
PyObject* value_getter() { return g_value_getter.get(); }

PyObject* client_of(PyObject* self) { return as_bindings(self)->client; }

void raise_key_error(PyObject* key) {
  Ref exc = check(PyObject_CallOneArg(PyExc_KeyError, key));
  PyErr_SetObject(PyExc_KeyError, exc.get());
  throw PyError{};
}

}  // namespace zz::logic

namespace zz::logic {
namespace {
FunctionSpec g_use_public_pandas = public_pandas_switch();
}  // namespace
}  // namespace zz::logic

// Internal objects for tests and benchmarks: the caches, their lifetime, the
// conversion functions, which are no module attributes, and the module's
// public-pandas switch. Built on the first call
// (ctypes.PyDLL(logic.__file__).zz_logic_internals()).
extern "C" __attribute__((visibility("default"))) PyObject* zz_logic_internals() {
  using namespace zz;
  using namespace zz::logic;
  return guarded([]() -> PyObject* {
    if (!g_internals) {
      PyObject* d = global("__name__") ? module_dict() : nullptr;
      Ref mod = check(PyModule_New("zedozevaza.bindings.logic.internals"));
      PyObject* md = PyModule_GetDict(mod.get());
      set_item(md, "_CACHE_TTL_SECONDS", g_ttl.get());
      set_item(md, "_tariff_cache", g_tariff_cache.get());
      set_item(md, "_holiday_cache", g_holiday_cache.get());
      for (FunctionSpec& s : conversion_internals()) add_function(md, s, d, nullptr);
      add_function(md, g_use_public_pandas, d, nullptr);
      g_internals.set(std::move(mod));
    }
    return Py_NewRef(g_internals.get());
  });
}

ZZ_DEFINE_MODULE(logic, zz::logic::kInfo)

// zedozevaza.bindings.timed_cache: TimedCache, a key/value store whose
// entries count as absent once their lifetime has passed.
#include "common/call.h"
#include "common/classes.h"
#include "common/function.h"
#include "common/module.h"

namespace zz::timed_cache {
namespace {

const char* const kModule = "zedozevaza.bindings.timed_cache";

StaticRef s_ttl, s_now, s_store;  // interned attribute names

PyObject* store_of(PyObject* self) { return PyObject_GetAttr(self, s_store.get()); }

PyObject* init_impl(Args& a) {
  if (PyObject_SetAttr(a.self, s_ttl.get(), a[0]) < 0) return nullptr;
  if (PyObject_SetAttr(a.self, s_now.get(), a[1]) < 0) return nullptr;
  Ref store(PyDict_New());
  if (!store || PyObject_SetAttr(a.self, s_store.get(), store.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_impl(Args& a) {
  PyObject* key = a[0];
  Ref store(store_of(a.self));
  if (!store) return nullptr;
  Ref entry = call_method(store.get(), "get", key);
  if (!entry) return nullptr;
  if (entry.get() == Py_None) Py_RETURN_NONE;
  Ref value, stored_at;
  {
    Ref it(PyObject_GetIter(entry.get()));
    if (!it) return nullptr;
    value = Ref(PyIter_Next(it.get()));
    if (value) stored_at = Ref(PyIter_Next(it.get()));
    if (!stored_at) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "not enough values to unpack (expected 2)");
      return nullptr;
    }
    Ref more(PyIter_Next(it.get()));
    if (more || PyErr_Occurred()) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
      return nullptr;
    }
  }
  Ref clock(PyObject_GetAttr(a.self, s_now.get()));
  if (!clock) return nullptr;
  Ref now(PyObject_CallNoArgs(clock.get()));
  if (!now) return nullptr;
  Ref age(PyNumber_Subtract(now.get(), stored_at.get()));
  if (!age) return nullptr;
  Ref ttl(PyObject_GetAttr(a.self, s_ttl.get()));
  if (!ttl) return nullptr;
  int expired = PyObject_RichCompareBool(age.get(), ttl.get(), Py_GT);
  if (expired < 0) return nullptr;
  if (expired) {
    if (PyObject_DelItem(store.get(), key) < 0) return nullptr;
    Py_RETURN_NONE;
  }
  return value.release();
}

PyObject* put_impl(Args& a) {
  Ref clock(PyObject_GetAttr(a.self, s_now.get()));
  if (!clock) return nullptr;
  Ref now(PyObject_CallNoArgs(clock.get()));
  if (!now) return nullptr;
  Ref store(store_of(a.self));
  if (!store) return nullptr;
  Ref entry = tuple({a[1], now.get()});
  if (!entry || PyObject_SetItem(store.get(), a[0], entry.get()) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* clear_impl(Args& a) {
  Ref store(store_of(a.self));
  if (!store) return nullptr;
  return call_method(store.get(), "clear").release();
}

FunctionSpec s_init{.name = "__init__",
                    .impl = init_impl,
                    .params = {{.name = "ttl_seconds", .annotation = "float", .kind = Kind::Float},
                               {.name = "now",
                                .annotation = "Callable[[], float]",
                                .default_expr = "time.monotonic"}},
                    .returns = "None",
                    .binding = Binding::Method};
FunctionSpec s_get{.name = "get",
                   .impl = get_impl,
                   .params = {{.name = "key", .annotation = "K"}},
                   .returns = "V | None",
                   .binding = Binding::Method};
FunctionSpec s_put{.name = "put",
                   .impl = put_impl,
                   .params = {{.name = "key", .annotation = "K"}, {.name = "value", .annotation = "V"}},
                   .returns = "None",
                   .binding = Binding::Method};
FunctionSpec s_clear{.name = "clear", .impl = clear_impl, .params = {}, .returns = "None", .binding = Binding::Method};

bool bind_from(PyObject* dict, const char* module, std::initializer_list<const char*> names) {
  Ref mod = import(module);
  if (!mod) return false;
  for (const char* n : names) {
    Ref v = getattr(mod, n);
    if (!v || PyDict_SetItemString(dict, n, v.get()) < 0) return false;
  }
  return true;
}

int body(PyObject* module) {
  PyObject* d = PyModule_GetDict(module);
  s_ttl.set(Ref(PyUnicode_InternFromString("_ttl_seconds")));
  s_now.set(Ref(PyUnicode_InternFromString("_now")));
  s_store.set(Ref(PyUnicode_InternFromString("_store")));
  if (!s_ttl || !s_now || !s_store) return -1;

  Ref time = import("time");
  if (!time || PyDict_SetItemString(d, "time", time.get()) < 0) return -1;
  if (!bind_from(d, "collections.abc", {"Callable"})) return -1;
  if (!bind_from(d, "typing", {"Generic", "TypeVar"})) return -1;
  PyObject* type_var = PyDict_GetItemString(d, "TypeVar");
  Ref k = call(type_var, str("K")), v = call(type_var, str("V"));
  if (!k || !v) return -1;
  if (PyDict_SetItemString(d, "K", k.get()) < 0 || PyDict_SetItemString(d, "V", v.get()) < 0) return -1;
  Ref params = tuple({k.get(), v.get()});
  if (!params) return -1;
  Ref generic = getitem(PyDict_GetItemString(d, "Generic"), params.get());
  if (!generic) return -1;
  Ref bases = tuple({generic.get()});
  if (!bases) return -1;
  Ref cls = new_class("TimedCache", bases.get(), nullptr, [&](PyObject* ns) {
    Ref modname = str(kModule), qual = str("TimedCache");
    if (!modname || !qual) return false;
    if (PyObject_SetItem(ns, str("__module__").get(), modname.get()) < 0) return false;
    if (PyObject_SetItem(ns, str("__qualname__").get(), qual.get()) < 0) return false;
    for (FunctionSpec* s : {&s_init, &s_get, &s_put, &s_clear}) {
      Ref fn = make_function(*s, d, "TimedCache");
      if (!fn || PyObject_SetItem(ns, str(s->name).get(), fn.get()) < 0) return false;
    }
    return true;
  });
  if (!cls || PyDict_SetItemString(d, "TimedCache", cls.get()) < 0) return -1;
  return 0;
}

const ModuleInfo kInfo{.short_name = "timed_cache", .full_name = kModule, .body = body};

}  // namespace
}  // namespace zz::timed_cache

ZZ_DEFINE_MODULE(timed_cache, zz::timed_cache::kInfo)

// zedozevaza.bindings.timed_cache: TimedCache, a key/value store whose
// entries count as absent once their lifetime has passed. Errors are thrown
// as PyError; the dispatcher and the module's exec step turn them into NULL.
#include "common/module.h"

#include "common/call.h"
#include "common/classes.h"
#include "common/function.h"
#include "common/loader.h"

namespace zz::timed_cache {
namespace {

// Builds a generic class that keeps each entry in a dict as a pair of the value and the clock
// reading at which it was put. Reading an entry takes the clock again, compares the age with the
// instance's lifetime and deletes the entry if it is too old. Nothing sweeps in the background, so
// an expired entry that is not read stays in the dict until it is overwritten or cleared. The
// methods reach their state through interned attribute names, which body must fill before it
// creates the class.
const char* const kModule = "zedozevaza.bindings.timed_cache";

StaticRef s_ttl, s_now, s_store, s_get, s_clear;  // interned attribute names

Ref get(PyObject* obj, const StaticRef& name) { return check(PyObject_GetAttr(obj, name.get())); }
void set(PyObject* obj, const StaticRef& name, PyObject* value) {
  check_status(PyObject_SetAttr(obj, name.get(), value));
}
// self._now()
Ref now_of(PyObject* self) { return check(PyObject_CallNoArgs(get(self, s_now).get())); }

PyObject* init_impl(Args& a) {
  auto [ttl_seconds, now] = a.unpack<2>();
  set(a.self, s_ttl, ttl_seconds);
  set(a.self, s_now, now);
  set(a.self, s_store, check(PyDict_New()).get());
  Py_RETURN_NONE;
}

// The default is the text of an expression naming time, so kImports has to run before this
// function is made.
FunctionSpec s_init{
    .name = "__init__",
    .impl = init_impl,
    .params = {{.name = "ttl_seconds", .annotation = "float", .kind = Kind::Float},
               {.name = "now", .annotation = "Callable[[], float]", .default_expr = "time.monotonic"}},
    .returns = "None",
    .binding = Binding::Method};

PyObject* get_impl(Args& a) {
  auto [key] = a.unpack<1>();
  Ref store = get(a.self, s_store);
  Ref entry = check(PyObject_CallMethodOneArg(store.get(), s_get.get(), key));
  // None can only mean a missing key: a stored None is still wrapped in a pair. The caller gets
  // None in both cases.
  if (entry.get() == Py_None) Py_RETURN_NONE;
  auto [value, stored_at] = unpack_tuple<2>(entry.get());
  Ref age = check(PyNumber_Subtract(now_of(a.self).get(), stored_at.get()));
  Ref ttl = get(a.self, s_ttl);
  // Strictly greater: with a lifetime of 10 and an entry put at 100, a read at 110 returns the
  // value and one at 110.5 removes it.
  int expired = PyObject_RichCompareBool(age.get(), ttl.get(), Py_GT);
  check_status(expired);
  if (expired) {
    check_status(PyObject_DelItem(store.get(), key));
    Py_RETURN_NONE;
  }
  return value.release();
}

FunctionSpec s_get_spec{.name = "get",
                        .impl = get_impl,
                        .params = {{.name = "key", .annotation = "K"}},
                        .returns = "V | None",
                        .binding = Binding::Method};

PyObject* put_impl(Args& a) {
  auto [key, value] = a.unpack<2>();
  // The clock is read before the store is touched, so a clock that raises leaves any earlier entry
  // for the key as it was.
  Ref now = now_of(a.self);
  Ref store = get(a.self, s_store);
  Ref entry = tuple({value, now.get()});
  // Replaces value and time together, so putting a key again restarts its lifetime.
  check_status(PyObject_SetItem(store.get(), key, entry.get()));
  Py_RETURN_NONE;
}

FunctionSpec s_put{.name = "put",
                   .impl = put_impl,
                   .params = {{.name = "key", .annotation = "K"}, {.name = "value", .annotation = "V"}},
                   .returns = "None",
                   .binding = Binding::Method};

PyObject* clear_impl(Args& a) {
  return check(PyObject_CallMethodNoArgs(get(a.self, s_store).get(), s_clear.get())).release();
}

FunctionSpec s_clear_spec{
    .name = "clear", .impl = clear_impl, .params = {}, .returns = "None", .binding = Binding::Method};

const Import kImports[] = {
    {"time", "time", {}},
    {"collections.abc", nullptr, {"Callable"}},
    {"typing", nullptr, {"Generic", "TypeVar"}},
};

void intern(StaticRef& slot, const char* text) { slot.set(check(PyUnicode_InternFromString(text))); }

void body(PyObject* module) {
  PyObject* d = PyModule_GetDict(module);
  intern(s_ttl, "_ttl_seconds");
  intern(s_now, "_now");
  intern(s_store, "_store");
  intern(s_get, "get");
  intern(s_clear, "clear");

  // TypeVar and Generic are looked up below among the names this puts in the module dict.
  run_imports(d, kImports);
  PyObject* type_var = lookup_global(d, "TypeVar").get();
  Ref k = call(type_var, str("K")), v = call(type_var, str("V"));
  check_status(PyDict_SetItemString(d, "K", k.get()));
  check_status(PyDict_SetItemString(d, "V", v.get()));
  Ref params = tuple({k.get(), v.get()});
  // Generic[K, V]: a subscript with two parameters takes them as one tuple.
  Ref generic = getitem(lookup_global(d, "Generic").get(), params.get());
  Ref bases = tuple({generic.get()});
  Ref cls = new_class("TimedCache", bases.get(), nullptr, [&](PyObject* ns) {
    name_class_body(ns, kModule, "TimedCache");
    for (FunctionSpec* s : {&s_init, &s_get_spec, &s_put, &s_clear_spec})
      check_status(PyObject_SetItem(ns, str(s->name).get(), make_function(*s, d, "TimedCache").get()));
  });
  check_status(PyDict_SetItemString(d, "TimedCache", cls.get()));
}

const ModuleInfo kInfo{.short_name = "timed_cache", .full_name = kModule, .body = body};

}  // namespace
}  // namespace zz::timed_cache

ZZ_DEFINE_MODULE(timed_cache, zz::timed_cache::kInfo)

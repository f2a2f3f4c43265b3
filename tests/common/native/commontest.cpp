// Test-only extension module: exposes the common layer's argument parser,
// trampolines, class creation and module loading to the test suite. It is
// built beside the tests and never installed with the package.
#include <cstdlib>

#include "common/call.h"
#include "common/classes.h"
#include "common/function.h"
#include "common/module.h"

namespace zz::commontest {

// Gives tests a set of small functions and a class through which they can watch native calls from
// Python. Most implementations pass their parsed arguments to echo, which returns them by name, so
// a test sees what each parameter was bound to; the rest count calls, unpack a pair or run an
// assertion. The specs are static and exist before any load, while this slot stays empty until
// body creates Marker and stores it here. On request, body also fails one load after registering
// everything.
StaticRef s_marker_cls;                   // a class for instance-typed parameters
void add_record_types(PyObject* module);  // records.cpp

namespace {

// Echoes the parsed arguments as a dict (self under "self" when bound).
PyObject* echo(Args& a, const FunctionSpec& spec) {
  // Failures here return nullptr with the Python error set instead of throwing PyError; out drops
  // the partly filled dict.
  Ref out(PyDict_New());
  if (!out) return nullptr;
  if (a.self && PyDict_SetItemString(out.get(), "self", a.self) < 0) return nullptr;
  // Names are taken from the spec by position, so the spec passed in must be the one these
  // arguments were parsed with.
  for (size_t i = 0; i < a.size(); ++i)
    if (PyDict_SetItemString(out.get(), spec.params[i].name, a[i]) < 0) return nullptr;
  return out.release();
}

// Declared ahead because each implementation names its spec while the spec holds a pointer to the
// implementation.
extern FunctionSpec s_typed, s_counts, s_kwonly, s_variadic, s_method, s_assertion;

PyObject* typed_impl(Args& a) { return echo(a, s_typed); }
PyObject* counts_impl(Args& a) { return echo(a, s_counts); }
PyObject* kwonly_impl(Args& a) { return echo(a, s_kwonly); }
PyObject* variadic_impl(Args& a) { return echo(a, s_variadic); }
PyObject* method_impl(Args& a) { return echo(a, s_method); }
// Counts for the life of the process, and body does not reset it, so a test should compare
// readings from before and after its calls: two calls take it from 3 to 5.
long g_identity_calls = 0;
PyObject* identity_impl(Args& a) {
  ++g_identity_calls;
  return Py_NewRef(a.self);
}
PyObject* identity_calls_impl(Args&) { return PyLong_FromLong(g_identity_calls); }
PyObject* assertion_impl(Args& a) {
  auto [ok] = a.unpack<1>();
  // A failed check leaves its error set, and nullptr passes it on.
  if (!check_assertion(as_bool(ok), "checked")) return nullptr;
  // Reports the debug setting, not the argument, so a test can tell in which mode the check let
  // the call through.
  return Py_NewRef(debug_enabled() ? Py_True : Py_False);
}

// The instance parameter holds the address of the slot, not the class, since Marker does not exist
// when this spec is initialised.
FunctionSpec s_typed{.name = "typed",
                     .impl = typed_impl,
                     .params = {{.name = "s", .annotation = "str", .kind = Kind::Str},
                                {.name = "l", .annotation = "list", .kind = Kind::List},
                                {.name = "d", .annotation = "dict", .kind = Kind::Dict},
                                {.name = "t", .annotation = "tuple", .kind = Kind::Tuple},
                                {.name = "i", .annotation = "int", .kind = Kind::Int},
                                {.name = "b", .annotation = "bool", .kind = Kind::Bool},
                                {.name = "f", .annotation = "float", .kind = Kind::Float},
                                {.name = "m",
                                 .annotation = "Marker",
                                 .kind = Kind::Instance,
                                 .type = &s_marker_cls,
                                 .type_name = "tests.Marker"}},
                     .returns = "dict"};
// Parameters without a kind or annotation; counts(1, 2) echoes a as 1, b as 2 and c as 3 from the
// default.
FunctionSpec s_counts{.name = "counts",
                      .impl = counts_impl,
                      .params = {{.name = "a"}, {.name = "b"}, {.name = "c", .default_expr = "3"}}};
// A required parameter may follow one with a default here because both are keyword-only: kwonly(1,
// 2, needed=3) leaves flag True.
FunctionSpec s_kwonly{
    .name = "kwonly",
    .impl = kwonly_impl,
    .params = {
        {.name = "a"},
        {.name = "b"},
        {.name = "flag", .annotation = "bool", .kind = Kind::Bool, .default_expr = "True", .kw_only = true},
        {.name = "needed", .kw_only = true}}};
FunctionSpec s_variadic{.name = "variadic",
                        .impl = variadic_impl,
                        .params = {{.name = "first"},
                                   {.name = "rest", .var_positional = true},
                                   {.name = "opt", .default_expr = "None"},
                                   {.name = "extra", .var_keyword = true}}};
// Body adds this one to Marker, so its echo also carries the instance under "self".
FunctionSpec s_method{.name = "method",
                      .impl = method_impl,
                      .params = {{.name = "x", .annotation = "int", .kind = Kind::Int}},
                      .returns = "dict",
                      .binding = Binding::Method};
FunctionSpec s_identity{.name = "identity", .impl = identity_impl, .params = {}, .binding = Binding::Method};
FunctionSpec s_identity_calls{.name = "identity_calls", .impl = identity_calls_impl, .params = {}};
// `first, second = value`, as the native code unpacks.
PyObject* unpack_pair_impl(Args& a) {
  auto [value] = a.unpack<1>();
  auto [first, second] = unpack_tuple<2>(value);
  return tuple({first.get(), second.get()}).release();
}
FunctionSpec s_unpack_pair{.name = "unpack_pair", .impl = unpack_pair_impl, .params = {{.name = "value"}}};
FunctionSpec s_assertion{
    .name = "assertion", .impl = assertion_impl, .params = {{.name = "ok", .kind = Kind::Bool}}};

void body(PyObject* module) {
  PyObject* d = PyModule_GetDict(module);
  // A load that fails once, for the rollback test.
  const char* fail = std::getenv("ZZ_COMMONTEST_FAIL_ONCE");
  // Static, so it outlasts the failed load: with the environment variable set, the first attempt
  // raises and the next one in the same process succeeds.
  static bool failed = false;
  Ref empty = check(PyTuple_New(0));
  Ref marker = make_class(d, "Marker", "Marker", empty.get(), nullptr,
                          [&](PyObject* ns) { add_function(ns, s_method, d, "Marker"); });
  // Must be filled before typed is called, as its parameter m is checked against this slot.
  s_marker_cls.set(marker);
  check_status(PyDict_SetItemString(d, "Marker", marker.get()));
  add_record_types(module);
  for (FunctionSpec* s : {&s_typed, &s_counts, &s_kwonly, &s_variadic, &s_assertion, &s_identity,
                          &s_identity_calls, &s_unpack_pair})
    add_function(d, *s, d, nullptr);
  // Comes last on purpose, when the module dict and the marker slot are already filled, so that a
  // rollback has something to undo.
  if (fail && !failed) {
    // Set before the throw; otherwise every retry would fail too.
    failed = true;
    PyErr_SetString(PyExc_ValueError, "failing once on purpose");
    throw PyError{};
  }
}

const ModuleInfo kInfo{.short_name = "_commontest", .full_name = "_commontest", .body = body};

}  // namespace
}  // namespace zz::commontest

ZZ_DEFINE_MODULE(_commontest, zz::commontest::kInfo)

// The internal helpers and builders of the model algebra, as functions for
// tests and benchmarks (see _engine/internals.h).
#include "_engine/internals.h"

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "common/function.h"

namespace zz::engine::linear {
namespace {

// Gives the Ref's own reference to the interpreter. release() empties the Ref, so its destructor
// does not drop the count a second time.
PyObject* o(Ref r) { return r.release(); }
// For results that come as a plain pointer rather than a Ref: the interpreter takes over one
// reference to whatever a wrapper returns, so one is added here first.
PyObject* borrowed(PyObject* x) { return Py_NewRef(x); }

// The check yields no value to pass on, so a call that gets through returns None.
PyObject* i_ensure_1d(Args& a) {
  auto [x] = a.unpack<1>();
  ensure_1d(x);
  Py_RETURN_NONE;
}
PyObject* i_ensure_int64(Args& a) {
  auto [x] = a.unpack<1>();
  return borrowed(ensure_int64(x));
}
PyObject* i_ensure_float64(Args& a) {
  auto [x] = a.unpack<1>();
  return borrowed(ensure_float64(x));
}
PyObject* i_ensure_bool(Args& a) {
  auto [x] = a.unpack<1>();
  return borrowed(ensure_bool(x));
}
PyObject* i_to_bool(Args& a) {
  auto [x] = a.unpack<1>();
  return o(to_bool(x));
}
PyObject* i_to_int32(Args& a) {
  auto [x] = a.unpack<1>();
  return o(to_int32(x));
}
PyObject* i_to_int64(Args& a) {
  auto [x] = a.unpack<1>();
  return o(to_int64(x));
}
PyObject* i_to_float64(Args& a) {
  auto [x] = a.unpack<1>();
  return o(to_float64(x));
}
PyObject* i_where_indices(Args& a) {
  auto [mask] = a.unpack<1>();
  return o(where_indices(mask));
}
PyObject* i_broadcast(Args& a) {
  auto [x, n] = a.unpack<2>();
  // n is declared Kind::Int in g_specs; the cast only fits as_int's result to the length type of
  // broadcast.
  return o(broadcast(x, static_cast<Py_ssize_t>(as_int(n))));
}
PyObject* i_get_bounds(Args& a) {
  auto [x, index] = a.unpack<2>();
  auto [lo, hi] = get_bounds(x, index);
  // The tuple holds its own references, so lo and hi can release theirs on return.
  return o(zz::tuple({lo.get(), hi.get()}));
}
PyObject* i_as_term(Args& a) {
  auto [t] = a.unpack<1>();
  return o(as_term(t));
}
PyObject* i_eq(Args& a) {
  auto [y, terms, rhs] = a.unpack<3>();
  return o(eq(y, terms, rhs));
}
PyObject* i_le(Args& a) {
  auto [y, terms, rhs] = a.unpack<3>();
  return o(le(y, terms, rhs));
}
PyObject* i_ge(Args& a) {
  auto [y, terms, rhs] = a.unpack<3>();
  return o(ge(y, terms, rhs));
}
// Unlike i_le there is no rhs argument here; i_gated is the form that takes rhs and sign together
// with delta and active.
PyObject* i_le_when(Args& a) {
  auto [y, terms, delta, active] = a.unpack<4>();
  return o(le_when(y, terms, delta, active));
}
PyObject* i_ge_when(Args& a) {
  auto [y, terms, delta, active] = a.unpack<4>();
  return o(ge_when(y, terms, delta, active));
}
PyObject* i_gated(Args& a) {
  auto [y, terms, rhs, delta, active, sign] = a.unpack<6>();
  // PyFloat_AS_DOUBLE reads the value without a type check, so sign must already be a float
  // object; its Kind::Float in g_specs states that.
  return o(gated(y, terms, rhs, delta, active, PyFloat_AS_DOUBLE(sign)));
}
// A GroupTerm comes back as the same object, and a pair (variables, allocation) becomes a
// GroupTerm with coefficient 1.0.
PyObject* i_as_group_term(Args& a) {
  auto [t] = a.unpack<1>();
  return o(as_group_term(t));
}
PyObject* i_sum_per_group(Args& a) {
  auto [terms, rhs] = a.unpack<2>();
  return o(sum_per_group(terms, rhs));
}
// The result is indexed by group id and reaches up to the largest id: [0, 0, 2] gives [2, 0, 1],
// with a zero for the unused id 1.
PyObject* i_group_count(Args& a) {
  auto [allocation] = a.unpack<1>();
  return o(group_count(allocation));
}
// Ids need not be sorted: values [1.5, 2.0, 4.0] with allocation [0, 2, 0] give [5.5, 0.0, 2.0],
// as the sum of group 0 is picked up again at its second run.
PyObject* i_group_sum(Args& a) {
  auto [values, allocation] = a.unpack<2>();
  return o(group_sum(values, allocation));
}
// An id without entries keeps the start value: values [3.0, 1.0] with allocation [0, 2] give [3.0,
// inf, 1.0]. An empty allocation has no largest id, so numpy's max raises, where group_count and
// group_sum return an empty array.
PyObject* i_group_min(Args& a) {
  auto [values, allocation] = a.unpack<2>();
  return o(group_min(values, allocation));
}
// As i_group_min, but ids without entries hold -inf.
PyObject* i_group_max(Args& a) {
  auto [values, allocation] = a.unpack<2>();
  return o(group_max(values, allocation));
}
PyObject* i_linear_combination(Args& a) {
  auto [terms, start_col] = a.unpack<2>();
  return o(linear_combination(terms, as_int(start_col)));
}
PyObject* i_concatenate(Args& a) {
  auto [cls, blocks] = a.unpack<2>();
  return o(concatenate(cls, blocks));
}

Param p(const char* name) { return Param{.name = name}; }
// The default is given as expression text, such as "0.0", not as a Python object.
Param p_default(const char* name, const char* expr) { return Param{.name = name, .default_expr = expr}; }
// Stores the address of the StaticRef, not the class it holds, so building this table does not
// depend on the class being set already.
Param p_vs(const char* name) {
  return Param{
      .name = name, .annotation = "VariableSeries", .kind = Kind::Instance, .type = &types::VariableSeries};
}

// The params of each entry must match the unpack of its impl in number and order, since the values
// are taken by position. Names with a leading underscore are those Python sees; the C++ functions
// go without it.
FunctionSpec g_specs[] = {
    {.name = "ensure_1d", .impl = i_ensure_1d, .params = {p("x")}},
    {.name = "ensure_int64", .impl = i_ensure_int64, .params = {p("x")}},
    {.name = "ensure_float64", .impl = i_ensure_float64, .params = {p("x")}},
    {.name = "ensure_bool", .impl = i_ensure_bool, .params = {p("x")}},
    {.name = "to_bool", .impl = i_to_bool, .params = {p("x")}},
    {.name = "to_int32", .impl = i_to_int32, .params = {p("x")}},
    {.name = "to_int64", .impl = i_to_int64, .params = {p("x")}},
    {.name = "to_float64", .impl = i_to_float64, .params = {p("x")}},
    {.name = "where_indices", .impl = i_where_indices, .params = {p("mask")}},
    {.name = "broadcast", .impl = i_broadcast, .params = {p("x"), Param{.name = "n", .kind = Kind::Int}}},
    {.name = "get_bounds", .impl = i_get_bounds, .params = {p("x"), p("index")}},
    {.name = "_as_term", .impl = i_as_term, .params = {p("t")}},
    {.name = "eq", .impl = i_eq, .params = {p_vs("y"), p("terms"), p_default("rhs", "0.0")}},
    {.name = "le", .impl = i_le, .params = {p_vs("y"), p("terms"), p_default("rhs", "0.0")}},
    {.name = "ge", .impl = i_ge, .params = {p_vs("y"), p("terms"), p_default("rhs", "0.0")}},
    {.name = "le_when", .impl = i_le_when, .params = {p_vs("y"), p("terms"), p_vs("delta"), p("active")}},
    {.name = "ge_when", .impl = i_ge_when, .params = {p_vs("y"), p("terms"), p_vs("delta"), p("active")}},
    {.name = "_gated",
     .impl = i_gated,
     .params = {p_vs("y"), p("terms"), p("rhs"), p_vs("delta"), p("active"),
                Param{.name = "sign", .kind = Kind::Float}}},
    {.name = "_as_group_term", .impl = i_as_group_term, .params = {p("t")}},
    {.name = "sum_per_group", .impl = i_sum_per_group, .params = {p("terms"), p_default("rhs", "0.0")}},
    {.name = "group_count", .impl = i_group_count, .params = {p("allocation")}},
    {.name = "group_sum", .impl = i_group_sum, .params = {p("values"), p("allocation")}},
    {.name = "group_min", .impl = i_group_min, .params = {p("values"), p("allocation")}},
    {.name = "group_max", .impl = i_group_max, .params = {p("values"), p("allocation")}},
    {.name = "linear_combination",
     .impl = i_linear_combination,
     .params = {p("terms"), Param{.name = "start_col", .kind = Kind::Int}}},
    {.name = "concatenate", .impl = i_concatenate, .params = {p("cls"), p("blocks")}},
};

}  // namespace

}  // namespace zz::engine::linear

// The span views the static array itself, so it stays valid after the call, changes made through
// it reach g_specs, and a new entry is included without a count to update.
std::span<zz::FunctionSpec> zz::engine::linear_internals() { return linear::g_specs; }

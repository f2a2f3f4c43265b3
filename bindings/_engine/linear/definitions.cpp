// The model piece classes (created before the module's imports) and the
// type aliases of the linear model algebra.
#include "_engine/definitions.h"
#include "_engine/engine.h"
#include "common/call.h"
#include "common/record.h"
#include "_engine/linear/internal.h"

namespace zz::engine {

namespace {

using record::Field;
using record::FieldKind;

Ref empty_tuple() { return Ref(PyTuple_New(0)); }
Ref none_value() { return none(); }

Field any(const char* name, const char* annotation) { return Field{.name = name, .annotation = annotation}; }
Field rec(const char* name, const char* annotation, const StaticRef& type, Ref (*def)() = nullptr) {
  return Field{.name = name, .annotation = annotation, .kind = FieldKind::Record, .type = &type, .default_value = def};
}

#define ZZ_NAME(n) "zedozevaza.bindings._engine." n

std::vector<Field> constraint_fields() {
  return {any("cols", "Int64Array"), any("rows", "Int64Array"), any("coefs", "Float64Array"),
          any("rhs", "Float64Array")};
}

record::Spec s_variable_series{.name = ZZ_NAME("VariableSeries"),
                               .fields = {any("cols", "Int64Array"), any("lb", "Float64Array"),
                                          any("ub", "Float64Array"), any("is_integer", "BoolArray"),
                                          any("index", "pd.DatetimeIndex")},
                               .post_init = true};
record::Spec s_constraint_series{.name = ZZ_NAME("ConstraintSeries"), .fields = constraint_fields(), .post_init = true};
record::Spec s_equality_series{.name = ZZ_NAME("EqualitySeries"), .fields = constraint_fields(), .post_init = true};
record::Spec s_inequality_series{.name = ZZ_NAME("InequalitySeries"), .fields = constraint_fields(), .post_init = true};
record::Spec s_constraint_term{.name = ZZ_NAME("ConstraintTerm"), .fields = {any("coef", "Coef"), any("factor", "Factor")}};
record::Spec s_group_term{.name = ZZ_NAME("GroupTerm"),
                          .fields = {any("coef", "Coef"), rec("variables", "VariableSeries", types::VariableSeries),
                                     any("allocation", "Int64Array")}};
record::Spec s_grouped_values{.name = ZZ_NAME("GroupedValues"),
                              .fields = {any("values", "Float64Array"), any("allocation", "Int64Array")}};
record::Spec s_groups{.name = ZZ_NAME("Groups"),
                      .fields = {rec("variables", "VariableSeries", types::VariableSeries),
                                 any("allocation", "Int64Array"), any("index", "pd.DatetimeIndex")}};
record::Spec s_function_block{
    .name = ZZ_NAME("FunctionBlock"),
    .fields = {rec("output", "VariableSeries", types::VariableSeries),
               Field{.name = "auxiliaries",
                     .annotation = "tuple[VariableSeries, ...]",
                     .kind = FieldKind::Tuple,
                     .default_value = empty_tuple},
               rec("equalities", "EqualitySeries | None", types::EqualitySeries, none_value),
               rec("inequalities", "InequalitySeries | None", types::InequalitySeries, none_value)}};
record::Spec s_slots{.name = ZZ_NAME("Slots"),
                     .fields = {rec("w", "VariableSeries", types::VariableSeries), any("n_per_group", "Int64Array"),
                                any("slot_to_group", "Int64Array"),
                                rec("thresholds", "VariableSeries", types::VariableSeries),
                                Field{.name = "is_highest", .annotation = "bool", .kind = FieldKind::Bool}}};

bool create(PyObject* module, const char* name, record::Spec& spec, StaticRef& slot, PyObject* base = nullptr) {
  Ref type = record::create_type(module, spec, base);
  if (!type || PyModule_AddObjectRef(module, name, type.get()) < 0) return false;
  slot.set(std::move(type));
  return true;
}

bool set(PyObject* d, const char* name, const Ref& value) {
  return value && PyDict_SetItemString(d, name, value.get()) == 0;
}

PyObject* need(PyObject* d, const char* name) {
  PyObject* v = PyDict_GetItemString(d, name);
  if (!v) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  return v;
}

// npt.NDArray[np.<scalar>]
bool array_alias(PyObject* d, const char* name, const char* scalar) {
  PyObject* npt = need(d, "npt");
  PyObject* np = npt ? need(d, "np") : nullptr;
  if (!np) return false;
  Ref nd = getattr(npt, "NDArray");
  Ref sc = nd ? getattr(np, scalar) : Ref();
  return sc && set(d, name, getitem(nd.get(), sc.get()));
}

// a | b | c ... as the `|` operator builds it.
Ref union_of(std::initializer_list<PyObject*> items) {
  Ref acc;
  for (PyObject* o : items) {
    if (!o) return Ref();
    acc = acc ? Ref(PyNumber_Or(acc.get(), o)) : Ref::borrow(o);
    if (!acc) return acc;
  }
  return acc;
}

Ref tuple_type(std::initializer_list<PyObject*> items) {
  for (PyObject* o : items)
    if (!o) return Ref();
  Ref args = tuple(items);
  if (!args) return args;
  return getitem(reinterpret_cast<PyObject*>(&PyTuple_Type), args.get());
}

PyObject* pd_series(PyObject* d, Ref& holder) {
  PyObject* pd = need(d, "pd");
  if (!pd) return nullptr;
  holder = getattr(pd, "Series");
  return holder.get();
}

}  // namespace

bool create_linear_types(PyObject* module) {
  return create(module, "ConstraintSeries", s_constraint_series, types::ConstraintSeries) &&
         create(module, "ConstraintTerm", s_constraint_term, types::ConstraintTerm) &&
         create(module, "VariableSeries", s_variable_series, types::VariableSeries) &&
         create(module, "EqualitySeries", s_equality_series, types::EqualitySeries, types::ConstraintSeries.get()) &&
         create(module, "InequalitySeries", s_inequality_series, types::InequalitySeries,
                types::ConstraintSeries.get()) &&
         create(module, "FunctionBlock", s_function_block, types::FunctionBlock) &&
         create(module, "GroupTerm", s_group_term, types::GroupTerm) &&
         create(module, "GroupedValues", s_grouped_values, types::GroupedValues) &&
         create(module, "Groups", s_groups, types::Groups) && create(module, "Slots", s_slots, types::Slots);
}

bool define_BoolArray(PyObject* d) { return array_alias(d, "BoolArray", "bool_"); }
bool define_Int32Array(PyObject* d) { return array_alias(d, "Int32Array", "int32"); }
bool define_Int64Array(PyObject* d) { return array_alias(d, "Int64Array", "int64"); }
bool define_Float64Array(PyObject* d) { return array_alias(d, "Float64Array", "float64"); }

bool define_ConstraintTerm(PyObject*) { return record::attach_dataclass_metadata(types::ConstraintTerm.get()); }

bool define__T(PyObject* d) {
  PyObject* tv = need(d, "TypeVar");
  PyObject* np = tv ? need(d, "np") : nullptr;
  if (!np) return false;
  Ref generic = getattr(np, "generic");
  Ref name = str("_T");
  return generic && name && set(d, "_T", call(tv, name, kw("bound", generic)));
}

bool define_Coef(PyObject* d) {
  Ref series;
  PyObject* s = pd_series(d, series);
  return s && set(d, "Coef", union_of({reinterpret_cast<PyObject*>(&PyFloat_Type), need(d, "Float64Array"), s}));
}

bool define_Factor(PyObject* d) {
  Ref series;
  PyObject* s = pd_series(d, series);
  return s && set(d, "Factor", union_of({types::VariableSeries.get(), s, need(d, "Float64Array"),
                                         reinterpret_cast<PyObject*>(&PyFloat_Type)}));
}

bool define_ConstraintTermLike(PyObject* d) {
  Ref pair = tuple_type({need(d, "Coef"), need(d, "Factor")});
  return pair && set(d, "ConstraintTermLike", union_of({types::ConstraintTerm.get(), pair.get(), need(d, "Factor")}));
}

bool define_GroupTermLike(PyObject* d) {
  Ref pair = tuple_type({types::VariableSeries.get(), need(d, "Int64Array")});
  if (!pair) return false;
  Ref triple = tuple_type({need(d, "Coef"), types::VariableSeries.get(), need(d, "Int64Array")});
  return triple && set(d, "GroupTermLike", union_of({types::GroupTerm.get(), pair.get(), triple.get()}));
}

}  // namespace zz::engine

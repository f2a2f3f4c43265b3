// The model piece classes (created before the module's imports) and the
// type aliases of the linear model algebra.
#include "_engine/definitions.h"

#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "common/call.h"
#include "common/record.h"

namespace zz::engine {

namespace {

using record::Field;
using record::FieldKind;

// Defaults are passed as functions, so no Python object has to be created while the static specs
// are initialised.
Ref empty_tuple() { return Ref(PyTuple_New(0)); }
Ref none_value() { return none(); }

Field any(const char* name, const char* annotation) { return Field{.name = name, .annotation = annotation}; }
// Stores the address of the slot and not the class in it: the specs are initialised before
// create_linear_types fills the slots, so the class can only be read later.
Field rec(const char* name, const char* annotation, const StaticRef& type, Ref (*def)() = nullptr) {
  return Field{
      .name = name, .annotation = annotation, .kind = FieldKind::Record, .type = &type, .default_value = def};
}

#define ZZ_NAME(n) "zedozevaza.bindings._engine." n

// Shared by the base class and both senses, so that the positional values from make_batch fit each
// of them.
std::vector<Field> constraint_fields() {
  return {any("cols", "Int64Array"), any("rows", "Int64Array"), any("coefs", "Float64Array"),
          any("rhs", "Float64Array")};
}

record::Spec s_variable_series{
    .name = ZZ_NAME("VariableSeries"),
    .fields = {any("cols", "Int64Array"), any("lb", "Float64Array"), any("ub", "Float64Array"),
               any("is_integer", "BoolArray"), any("index", "pd.DatetimeIndex")},
    .post_init = true};
record::Spec s_constraint_series{
    .name = ZZ_NAME("ConstraintSeries"), .fields = constraint_fields(), .post_init = true};
record::Spec s_equality_series{
    .name = ZZ_NAME("EqualitySeries"), .fields = constraint_fields(), .post_init = true};
record::Spec s_inequality_series{
    .name = ZZ_NAME("InequalitySeries"), .fields = constraint_fields(), .post_init = true};
// Annotations are plain text, so they can name aliases such as Coef and Factor, which are defined
// only after the classes exist.
record::Spec s_constraint_term{.name = ZZ_NAME("ConstraintTerm"),
                               .fields = {any("coef", "Coef"), any("factor", "Factor")}};
record::Spec s_group_term{
    .name = ZZ_NAME("GroupTerm"),
    .fields = {any("coef", "Coef"), rec("variables", "VariableSeries", types::VariableSeries),
               any("allocation", "Int64Array")}};
record::Spec s_grouped_values{.name = ZZ_NAME("GroupedValues"),
                              .fields = {any("values", "Float64Array"), any("allocation", "Int64Array")}};
record::Spec s_groups{.name = ZZ_NAME("Groups"),
                      .fields = {rec("variables", "VariableSeries", types::VariableSeries),
                                 any("allocation", "Int64Array"), any("index", "pd.DatetimeIndex")}};
// The field order is a contract with `then` and linear_combination, which pass their values by
// position. Only `output` has no default.
record::Spec s_function_block{
    .name = ZZ_NAME("FunctionBlock"),
    .fields = {rec("output", "VariableSeries", types::VariableSeries),
               Field{.name = "auxiliaries",
                     .annotation = "tuple[VariableSeries, ...]",
                     .kind = FieldKind::Tuple,
                     .default_value = empty_tuple},
               rec("equalities", "EqualitySeries | None", types::EqualitySeries, none_value),
               rec("inequalities", "InequalitySeries | None", types::InequalitySeries, none_value)}};
record::Spec s_slots{
    .name = ZZ_NAME("Slots"),
    .fields = {rec("w", "VariableSeries", types::VariableSeries), any("n_per_group", "Int64Array"),
               any("slot_to_group", "Int64Array"), rec("thresholds", "VariableSeries", types::VariableSeries),
               Field{.name = "is_highest", .annotation = "bool", .kind = FieldKind::Bool}}};

// Creates the class, publishes it as a module attribute and then keeps it in its slot. A null
// `base` means that the spec has no parent class here.
void create(PyObject* module, const char* name, record::Spec& spec, StaticRef& slot,
            PyObject* base = nullptr) {
  Ref type = record::create_type(module, spec, base);
  // PyModule_AddObjectRef takes a reference of its own, so `type` still owns one to move into the
  // slot.
  check_status(PyModule_AddObjectRef(module, name, type.get()));
  slot.set(std::move(type));
}

// A null value raises PyError here, so callers can pass the result of a call directly.
void set(PyObject* d, const char* name, const Ref& value) {
  check_status(PyDict_SetItemString(d, name, check(value).get()));
}

// Returns a borrowed pointer: the temporary reference ends with this function, so the object lives
// only as long as its namespace holds it. The name must already be defined.
PyObject* name_in(PyObject* d, const char* name) { return lookup_global(d, name).get(); }

// npt.NDArray[np.<scalar>]
void array_alias(PyObject* d, const char* name, const char* scalar) {
  // Needs `npt` and `np` in the namespace, so the imports must have run before the array aliases
  // are defined.
  Ref nd = getattr(name_in(d, "npt"), "NDArray");
  Ref sc = getattr(name_in(d, "np"), scalar);
  set(d, name, getitem(nd.get(), sc.get()));
}

// a | b | c ... as the `|` operator builds it.
Ref union_of(std::initializer_list<PyObject*> items) {
  // Folds from the left: {a, b, c} becomes (a | b) | c. The first item is taken as it is, so the
  // list needs at least one, and the order given is the order of the union's members.
  Ref acc;
  for (PyObject* o : items) acc = acc ? check(PyNumber_Or(acc.get(), o)) : Ref::borrow(o);
  return acc;
}

// Builds tuple[a, b] by subscripting the built-in tuple; the items must arrive as one tuple
// object, as they do in the Python syntax.
Ref tuple_type(std::initializer_list<PyObject*> items) {
  Ref args = tuple(items);
  return getitem(reinterpret_cast<PyObject*>(&PyTuple_Type), args.get());
}

Ref pd_series(PyObject* d) { return getattr(name_in(d, "pd"), "Series"); }

}  // namespace

// ConstraintSeries must come before EqualitySeries and InequalitySeries, because its slot is read
// at the call to serve as their base class.
void create_linear_types(PyObject* module) {
  create(module, "ConstraintSeries", s_constraint_series, types::ConstraintSeries);
  create(module, "ConstraintTerm", s_constraint_term, types::ConstraintTerm);
  create(module, "VariableSeries", s_variable_series, types::VariableSeries);
  create(module, "EqualitySeries", s_equality_series, types::EqualitySeries, types::ConstraintSeries.get());
  create(module, "InequalitySeries", s_inequality_series, types::InequalitySeries,
         types::ConstraintSeries.get());
  create(module, "FunctionBlock", s_function_block, types::FunctionBlock);
  create(module, "GroupTerm", s_group_term, types::GroupTerm);
  create(module, "GroupedValues", s_grouped_values, types::GroupedValues);
  create(module, "Groups", s_groups, types::Groups);
  create(module, "Slots", s_slots, types::Slots);
}

void define_BoolArray(PyObject* d) { return array_alias(d, "BoolArray", "bool_"); }
void define_Int32Array(PyObject* d) { return array_alias(d, "Int32Array", "int32"); }
void define_Int64Array(PyObject* d) { return array_alias(d, "Int64Array", "int64"); }
void define_Float64Array(PyObject* d) { return array_alias(d, "Float64Array", "float64"); }

void define_ConstraintTerm(PyObject*) {
  return record::attach_dataclass_metadata(types::ConstraintTerm.get());
}

// Equivalent to TypeVar("_T", bound=np.generic), which limits the variable to numpy scalar types.
void define__T(PyObject* d) {
  Ref generic = getattr(name_in(d, "np"), "generic");
  Ref name = str("_T");
  set(d, "_T", call(name_in(d, "TypeVar"), name, kw("bound", generic)));
}

void define_Coef(PyObject* d) {
  // Kept in a local reference because union_of receives bare pointers. Float64Array must already
  // be in the namespace.
  Ref series = pd_series(d);
  set(d, "Coef",
      union_of({reinterpret_cast<PyObject*>(&PyFloat_Type), name_in(d, "Float64Array"), series.get()}));
}

void define_Factor(PyObject* d) {
  // Holds the class until the union has been built from the bare pointers.
  Ref series = pd_series(d);
  set(d, "Factor",
      union_of({types::VariableSeries.get(), series.get(), name_in(d, "Float64Array"),
                reinterpret_cast<PyObject*>(&PyFloat_Type)}));
}

// Accepts a ConstraintTerm, a (coef, factor) pair or a bare factor. Coef and Factor must be
// defined first. Python flattens nested unions, so the members of Factor appear directly in the
// result.
void define_ConstraintTermLike(PyObject* d) {
  Ref pair = tuple_type({name_in(d, "Coef"), name_in(d, "Factor")});
  set(d, "ConstraintTermLike", union_of({types::ConstraintTerm.get(), pair.get(), name_in(d, "Factor")}));
}

void define_GroupTermLike(PyObject* d) {
  // The pair leaves out the coefficient, which comes first in the triple; the variables and the
  // allocation keep their order in both.
  Ref pair = tuple_type({types::VariableSeries.get(), name_in(d, "Int64Array")});
  Ref triple = tuple_type({name_in(d, "Coef"), types::VariableSeries.get(), name_in(d, "Int64Array")});
  set(d, "GroupTermLike", union_of({types::GroupTerm.get(), pair.get(), triple.get()}));
}

}  // namespace zz::engine

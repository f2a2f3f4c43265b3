// GurobiAdapter: function blocks into a caller's gurobipy Model, and the
// model's variables to and from VariableSeries.
#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/solvers/solvers.h"
#include "common/call.h"

namespace zz::engine::solvers {

namespace {

// Gurobi stores an infinite bound as +-1e100 (GRB.INFINITY), so a bound read
// back from the model at that size means "none": treated as infinite, it is
// refused like one instead of becoming a 1e100 big-M in gated rows.
constexpr double kGurobiInfinity = 1e100;

// Reads back what init stored; the returned Ref holds the model for the duration of the caller's
// work.
Ref model_of(PyObject* self) { return attr(self, names::model); }

// gurobipy queues model changes until update(), so getVars, NumVars and the attributes of fresh
// variables lag behind without this call.
void update(PyObject* model) { check(PyObject_CallMethodNoArgs(model, names::update.get())); }

// [getattr(v, name) for v in variables]
Ref attribute_list(PyObject* variables, Name& name) {
  // The size and item macros do no type check, so `variables` has to be a real list.
  const Py_ssize_t n = PyList_GET_SIZE(variables);
  Ref out = check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(out.get(), i, attr(PyList_GET_ITEM(variables, i), name).release());
  return out;
}

// Whether `v`, a gurobipy Var whose column number is `col`, is the model's
// variable of that column.
bool is_model_variable(PyObject* v, PyObject* col, PyObject* model_variables) {
  const Py_ssize_t n = PyObject_Length(model_variables);
  if (n < 0) throw PyError{};
  // With a null exception argument an oversized number is clipped to the Py_ssize_t range instead
  // of raising, and then fails the range test below. A result of -1 may be a genuine value or an
  // error, hence the PyErr_Occurred check.
  const Py_ssize_t at = PyNumber_AsSsize_t(col, nullptr);
  if (at == -1 && PyErr_Occurred()) throw PyError{};
  // Negative numbers must stop here because PySequence_GetItem counts them from the end: with 10
  // variables, -1 would fetch column 9 and compare against the wrong one.
  if (at < 0 || at >= n) return false;
  Ref held = check(PySequence_GetItem(model_variables, at));
  if (held.get() == v) return true;  // gurobipy hands out one object per variable
  // sameAs gives a plain truth value, whereas == between gurobipy variables builds a constraint
  // expression.
  return truth(call_method(v, "sameAs", held).get());
}

// [v.index for v in variables], refusing a value that is no variable (a
// list, a linear expression, an MVar) and a gurobipy Var of another model:
// its index would name a column of this one.
Ref column_numbers(PyObject* model, PyObject* variables, PyObject* timestamps) {
  const Py_ssize_t n = PyList_GET_SIZE(variables);
  Ref var_type = Ref::borrow(global("Var"));
  // The fetched list is then reused for the rest of the loop, so a long mapping costs one
  // getVars() call.
  Ref model_variables;  // getVars(), read at the first gurobipy Var
  Ref out = check(PyList_New(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* v = PyList_GET_ITEM(variables, i);
    PyObject* t = PyList_GET_ITEM(timestamps, i);
    // Fetched without the throwing helper, so that a missing attribute can be reported as "not a
    // variable" while other exceptions pass through unchanged.
    Ref col(PyObject_GetAttr(v, names::index.get()));
    if (!col) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
      raise_not_a_variable(t, v, "gurobipy Var");
    }
    // A list passes the attribute lookup, since its `index` is a bound method; the number test is
    // what rejects it.
    if (!PyNumber_Check(col.get())) raise_not_a_variable(t, v, "gurobipy Var");  // list.index
    const int is_var = PyObject_IsInstance(v, var_type.get());
    check_status(is_var);
    // Membership is tested for Var instances; another object with a numeric `index` is taken at
    // its number.
    if (is_var) {
      if (!model_variables) model_variables = check(PyObject_CallMethodNoArgs(model, names::getVars.get()));
      if (!is_model_variable(v, col.get(), model_variables.get()))
        raise_foreign_variable(t, "gurobipy Model");
    }
    PyList_SET_ITEM(out.get(), i, col.release());
  }
  return out;
}

// ---- methods --------------------------------------------------------------------

// The methods the adapter calls on its model.
PyObject* init(Args& a) {
  auto [model] = a.unpack<1>();
  require_model(model, "gurobipy.Model", {"update", "getVars", "addMVar", "addMConstr"});
  // Stored after the check, so a refused object does not become the adapter's model.
  store_model(a.self, model);
  Py_RETURN_NONE;
}
FunctionSpec s_init = init_spec(init, "Model");

PyObject* add_blocks(Args& a) {
  auto [blocks] = a.unpack<1>();
  Ref model = model_of(a.self);
  // Variables the caller added but has not flushed must be counted, or the positions in the list
  // below would not match the column numbers.
  update(model.get());
  Ref existing = check(PyObject_CallMethodNoArgs(model.get(), names::getVars.get()));
  Ref new_variables = check(PyObject_CallMethodOneArg(a.self, names::add_variables.get(), blocks));
  // Position in this list is the matrix column used by the constraint rows. With 10 variables in
  // the model and 24 new ones it grows to 34, and the first new variable sits at position 10. The
  // copy keeps the appends off the getVars() result.
  Ref all_variables = check(PySequence_List(existing.get()));
  // None means the blocks brought no new columns. Otherwise the new variables are appended by
  // hand, because they are still queued and the earlier getVars() result lacks them.
  if (new_variables.get() != Py_None) {
    Ref added = check(PyObject_CallMethodNoArgs(new_variables.get(), names::tolist.get()));
    Ref it = check(PyObject_GetIter(added.get()));
    while (Ref v{PyIter_Next(it.get())}) check_status(PyList_Append(all_variables.get(), v.get()));
    // PyIter_Next returns null both at the end and on failure; this tells the two apart.
    if (PyErr_Occurred()) throw PyError{};
  }
  check(
      PyObject_CallMethodObjArgs(a.self, names::add_constraints.get(), blocks, all_variables.get(), nullptr));
  // Flushes the new variables and rows, so that a following to_variables, which does not update
  // the model itself, finds the new columns.
  update(model.get());
  Py_RETURN_NONE;
}
FunctionSpec s_add_blocks = blocks_method("add_blocks", add_blocks, "None");

PyObject* to_series(Args& a) {
  auto [variables] = a.unpack<1>();
  Ref model = model_of(a.self);
  // Without the flush, variables just added would have no usable column number or bounds to read.
  update(model.get());
  auto [timestamps, ordered] = sorted_items(variables);
  // Runs before the bounds are read, so a value that is no variable or belongs to another model is
  // refused with its timestamp. `timestamps` and `ordered` are parallel lists, and the arrays
  // built from them keep that order.
  Ref cols = linear::to_int64(column_numbers(model.get(), ordered.get(), timestamps.get()).get());
  Ref lb = linear::to_float64(attribute_list(ordered.get(), names::LB).get());
  Ref ub = linear::to_float64(attribute_list(ordered.get(), names::UB).get());
  require_finite_bounds(lb.get(), ub.get(), kGurobiInfinity);
  return series_of(cols.get(), lb.get(), ub.get(), timestamps.get()).release();
}
FunctionSpec s_to_series = to_series_spec(to_series, "dict[datetime.datetime, Var]");

PyObject* to_variables(Args& a) {
  auto [series] = a.unpack<1>();
  Ref model = model_of(a.self);
  // Lists the model as of its last update; a column number past the end of it raises from the item
  // lookup below.
  Ref model_variables = check(PyObject_CallMethodNoArgs(model.get(), names::getVars.get()));
  Ref series_cols = attr(series, names::cols);
  Ref cols =
      check(PySequence_List(check(PyObject_CallMethodNoArgs(series_cols.get(), names::tolist.get())).get()));
  const Py_ssize_t n = PyList_GET_SIZE(cols.get());
  Ref variables = check(PyList_New(n));
  // One variable goes out per entry of cols, repeats included: columns [3, 3, 5] give the variable
  // of column 3 twice, then that of column 5.
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(variables.get(), i,
                    check(PyObject_GetItem(model_variables.get(), PyList_GET_ITEM(cols.get(), i))).release());
  return keyed_by_timestamp(series, variables.get(), cols.get()).release();
}
FunctionSpec s_to_variables = to_variables_spec(to_variables, "dict[datetime.datetime, Var]");

PyObject* get_next_available_col(Args& a) {
  Ref model = model_of(a.self);
  update(model.get());
  // Columns are numbered from 0, so the count is the next free number: 10 variables occupy 0 to 9
  // and the result is 10.
  return int_result(attr(model.get(), names::NumVars));
}
FunctionSpec s_get_next_available_col = get_next_available_col_spec(get_next_available_col);

PyObject* add_variables(Args& a) {
  auto [blocks] = a.unpack<1>();
  std::vector<Ref> series = new_column_series(blocks);
  // add_blocks tests for this None before asking for the new variables.
  if (series.empty()) Py_RETURN_NONE;
  // The three fields are joined over the same series in the same order, so position k describes
  // one variable in each of them.
  Ref lower = concat_field(series, names::lb);
  Ref upper = concat_field(series, names::ub);
  Ref is_ints = concat_field(series, names::is_integer);
  Ref integer = global_attr("GRB", {"INTEGER"}), continuous = global_attr("GRB", {"CONTINUOUS"});
  // Picks a type per variable: is_integer values [True, False] become [INTEGER, CONTINUOUS].
  Ref vtypes = call(np("where"), is_ints, integer, continuous);
  const Py_ssize_t n = PyObject_Length(lower.get());
  if (n < 0) throw PyError{};
  Ref count = check(PyLong_FromSsize_t(n));
  Ref model = model_of(a.self);
  Ref add = attr(model.get(), names::addMVar);
  // The new variables stay queued here; add_blocks flushes them after the rows are added.
  return call(add, count, kw("lb", lower), kw("ub", upper), kw("vtype", vtypes)).release();
}
FunctionSpec s_add_variables = blocks_method("_add_variables", add_variables, "MVar | None");

PyObject* add_constraints(Args& a) {
  auto [blocks, all_variables] = a.unpack<2>();
  // Both kinds are joined before a row is added, so a failure while joining the inequalities
  // leaves no equality rows behind.
  Ref eqs = joined_batches(types::EqualitySeries.get(), blocks, names::equalities);
  Ref ineqs = joined_batches(types::InequalitySeries.get(), blocks, names::inequalities);
  if (eqs.get() == Py_None && ineqs.get() == Py_None) Py_RETURN_NONE;
  Ref fromlist = global_attr("MVar", {"fromlist"});
  Ref variables = call(fromlist, all_variables);
  // The matrix width must equal the length of the variable vector it multiplies, so both come from
  // the same list.
  Ref num_vars = check(PyLong_FromSsize_t(PyList_GET_SIZE(all_variables)));
  Ref add_rows = attr(a.self, names::add_rows);
  if (eqs.get() != Py_None) {
    Ref sense = global_attr("GRB", {"EQUAL"});
    call(add_rows, eqs, variables, num_vars, kw("sense", sense));
  }
  if (ineqs.get() != Py_None) {
    // Inequality rows read as coefficients times variables at most rhs.
    Ref sense = global_attr("GRB", {"LESS_EQUAL"});
    call(add_rows, ineqs, variables, num_vars, kw("sense", sense));
  }
  Py_RETURN_NONE;
}
FunctionSpec s_add_constraints{
    .name = "_add_constraints",
    .impl = add_constraints,
    .params = {{.name = "blocks", .annotation = "list[FunctionBlock]", .kind = Kind::List},
               {.name = "all_variables", .annotation = "list[Var]", .kind = Kind::List}},
    .returns = "None",
    .binding = Binding::Method};

PyObject* add_rows(Args& a) {
  auto [constraints, variables, num_vars, sense] = a.unpack<4>();
  // num_vars was converted by the parser; then constraints, then sense.
  require_instance(constraints, types::ConstraintSeries.get(), "constraints");
  // The exact test refuses subclasses of str as well.
  if (!PyUnicode_CheckExact(sense)) {
    raise_incorrect_type("sense", "str", sense, &PyUnicode_Type);
    throw PyError{};
  }
  Ref coo_array = coo_array_now();
  Ref coefs = attr(constraints, names::coefs), rows = attr(constraints, names::rows);
  Ref cols = attr(constraints, names::cols);
  Ref rhs = attr(constraints, names::rhs);
  // The row count comes from rhs, not from the highest row number, so a row without entries keeps
  // its place: three rhs values with entries in rows 0 and 2 still give three rows.
  const Py_ssize_t num_rows = PyObject_Length(rhs.get());
  if (num_rows < 0) throw PyError{};
  Ref nrows = check(PyLong_FromSsize_t(num_rows));
  // Entries at the same place are summed by the conversion: coefficients 2 and 3, both at row 0
  // and column 4, become a single 5.
  Ref matrix = csr_literal(coo_array.get(), coefs.get(), rows.get(), cols.get(), nrows.get(), num_vars);
  Ref model = model_of(a.self);
  Ref b = attr(constraints, names::rhs);
  check(PyObject_CallMethodObjArgs(model.get(), names::addMConstr.get(), matrix.get(), variables, sense,
                                   b.get(), nullptr));
  Py_RETURN_NONE;
}
FunctionSpec s_add_rows{.name = "_add_rows",
                        .impl = add_rows,
                        .params = {{.name = "constraints", .annotation = "ConstraintSeries"},
                                   {.name = "variables", .annotation = "MVar"},
                                   {.name = "num_vars", .annotation = "int", .kind = Kind::Int},
                                   {.name = "sense", .annotation = "str", .kw_only = true}},
                        .returns = "None",
                        .binding = Binding::Method};

}  // namespace

AdapterMethods gurobi_methods() {
  // Filled by position, so this order has to follow the fields of AdapterMethods. The specs have
  // static storage, so the pointers stay valid after the return.
  return {&s_init,          &s_add_blocks,      &s_to_series, &s_to_variables, &s_get_next_available_col,
          &s_add_variables, &s_add_constraints, &s_add_rows};
}

}  // namespace zz::engine::solvers

// The solver adapter interface and its two implementations as module names.
#include "_engine/definitions.h"

#include "_engine/engine.h"
#include "_engine/solvers/solvers.h"
#include "common/call.h"

namespace zz::engine {

namespace {

using solvers::Method;

// The interface's own methods test their arguments and return None.
PyObject* returns_none(Args&) { Py_RETURN_NONE; }

// The four specs share one body, so a call on the interface gets through argument parsing and then
// yields None. They come from the same builders as the adapters' specs.
FunctionSpec s_add_blocks = solvers::blocks_method("add_blocks", returns_none, nullptr);
FunctionSpec s_to_series = solvers::to_series_spec(returns_none, "dict[datetime.datetime, Variable]");
FunctionSpec s_to_variables = solvers::to_variables_spec(returns_none, "dict[datetime.datetime, Variable]");
FunctionSpec s_get_next_available_col = solvers::get_next_available_col_spec(returns_none);

// Just the public methods are declared here; the underscored helpers belong to the adapters.
Method g_protocol_methods[] = {
    {&s_add_blocks}, {&s_to_series}, {&s_to_variables}, {&s_get_next_available_col}};

// generic[argument]
Ref subscript(PyObject* generic, PyObject* argument) { return check(PyObject_GetItem(generic, argument)); }

// The adapters' variable types: highspy.highs.highs_var and gurobipy's Var.
Ref highs_var(PyObject* d) {
  // Resolved through d when the adapter is defined, so highspy must already be bound there.
  Ref highs = getattr(lookup_global(d, "highspy").get(), "highs");
  return getattr(highs, "highs_var");
}
Ref gurobi_var(PyObject* d) { return Ref::borrow(lookup_global(d, "Var").get()); }

// A final class on SolverAdapter[<its variable type>].
void define_adapter(PyObject* d, const char* name, Ref (*variable_type)(PyObject*),
                    solvers::AdapterMethods m) {
  // Subscripting needs SolverAdapter to be in d already; for Gurobi the base becomes
  // SolverAdapter[Var].
  Ref base = subscript(lookup_global(d, "SolverAdapter").get(), variable_type(d).get());
  // The flag is set on the four methods that SolverAdapter declares too, and left off the
  // constructor and the three underscored helpers.
  Method methods[] = {{m.init},
                      {m.add_blocks, true},
                      {m.to_series, true},
                      {m.to_variables, true},
                      {m.get_next_available_col, true},
                      {m.add_variables},
                      {m.add_constraints},
                      {m.add_rows}};
  solvers::define_solver_class(d, name, base.get(), methods, true);
}

}  // namespace

void define_Variable(PyObject* d) {
  // define_SolverAdapter looks this type variable up in d, so this step has to run before it.
  Ref tv = call(lookup_global(d, "TypeVar").get(), str("Variable"));
  check_status(PyDict_SetItemString(d, "Variable", tv.get()));
}

void define_SolverAdapter(PyObject* d) {
  // Protocol[Variable] makes the interface generic, which is what lets define_adapter subscript it
  // with a solver's variable type.
  Ref base = subscript(lookup_global(d, "Protocol").get(), lookup_global(d, "Variable").get());
  solvers::define_solver_class(d, "SolverAdapter", base.get(), g_protocol_methods, false);
}

void define_GurobiAdapter(PyObject* d) {
  define_adapter(d, "GurobiAdapter", gurobi_var, solvers::gurobi_methods());
}

void define_HighsAdapter(PyObject* d) {
  define_adapter(d, "HighsAdapter", highs_var, solvers::highs_methods());
}

}  // namespace zz::engine

// Shared by the files of solvers/: the pieces both adapters use (new column
// series of a block list, the compressed-sparse-row form of a batch, reading
// bounds into a VariableSeries, keying variables by timestamp), the
// result conversion of get_next_available_col and the class builder.
//
// Everything throws PyError with the Python exception set. Library names
// (highspy, scipy, GRB, MVar, pd) and every method of the caller's model are
// looked up when they are used, so a patched attribute or a recording fake
// model sees exactly the calls made.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "_engine/state.h"
#include "common/function.h"
#include "common/ref.h"

namespace zz::engine::solvers {

// ---- arguments and results ---------------------------------------------------
// The parser's TypeError "Argument '<param>' has incorrect type (expected
// <class>, got <type>)" unless `value` is an instance of the class `cls` or
// of a subclass.
void require_instance(PyObject* value, PyObject* cls, const char* param);

// get_next_available_col's result: an int (subclasses too) and None as they
// are, another number through int(), anything else TypeError "Expected int,
// got <type>".
PyObject* int_result(Ref value);

bool truth(PyObject* o);

// ---- the caller's model and variables -----------------------------------------
// TypeError "model must be a <expected>, got <type>" unless the model's type
// has every method in `methods` (what the adapter calls on it; a recording
// fake with them passes).
void require_model(PyObject* model, const char* expected, std::initializer_list<const char*> methods);
// TypeError "the value at <timestamp> is no variable (got <type>): each
// timestamp maps to one <expected>, a column of the model", the pending
// error, if any, as its context.
[[noreturn]] void raise_not_a_variable(PyObject* timestamp, PyObject* value, const char* expected);
// ValueError "the variable at <timestamp> belongs to another <model> than
// the one given as model".
[[noreturn]] void raise_foreign_variable(PyObject* timestamp, const char* model);

// ---- blocks -----------------------------------------------------------------
// Every block's output and then its auxiliaries, in list order, keeping the
// series with at least one column, stably sorted by their first column.
std::vector<Ref> new_column_series(PyObject* blocks);
// numpy's concatenation of one field of each series, in order.
Ref concat_field(const std::vector<Ref>& series, Name& field);
// cls.concatenate([b.<field> for b in blocks]): None when no batch is left.
Ref joined_batches(PyObject* cls, PyObject* blocks, Name& field);

// ---- compressed sparse rows --------------------------------------------------
// The arrays of scipy.sparse.coo_array((coefs, (rows, cols)),
// shape=(nrows, ncols)).tocsr(): int32 row starts and column indices, float64
// values, entries with the same row and column summed, each row ordered by
// column.
struct CsrArrays {
  Ref starts;  // indptr without its last entry
  Ref indptr;  // the full indptr (nrows + 1 entries)
  Ref indices;
  Ref data;
};
// scipy.sparse.coo_array as the module's scipy holds it now.
Ref coo_array_now();
// True when `cls` is scipy's own coo_array class, so the arrays can be built
// here instead (a patched class is always called).
bool is_scipy_coo_array(PyObject* cls);
// The arrays built in one pass; false (no exception) when the inputs are not
// canonical (exact 1-D native float64/int64 arrays of one length, indices in
// range, sizes within int32) or when summing a row's duplicates could depend
// on scipy's sort order (three or more entries at one place, or NaN among
// duplicates): the caller then takes the literal scipy form.
bool csr_fast(PyObject* coefs, PyObject* rows, PyObject* cols, Py_ssize_t nrows, Py_ssize_t ncols,
              CsrArrays& out);
// coo_array((coefs, (rows, cols)), shape=(nrows, ncols)).tocsr().
Ref csr_literal(PyObject* coo_array, PyObject* coefs, PyObject* rows, PyObject* cols, PyObject* nrows,
                PyObject* ncols);

// ---- variables to series and back --------------------------------------------
// The keys of `variables` sorted ascending as sorted() sorts them, and the
// value of each key in that order.
struct SortedItems {
  Ref keys, values;  // lists
};
SortedItems sorted_items(PyObject* variables);
// ValueError "input variables need finite bounds" unless every entry of lb,
// then of ub, lies strictly within +-limit (inf: isfinite).
void require_finite_bounds(PyObject* lb, PyObject* ub, double limit);
// pd.DatetimeIndex(timestamps) (a list), built from the timestamps' values
// when they are pandas Timestamps of one zone.
Ref datetime_index(PyObject* timestamps);
// VariableSeries(cols=cols, lb=lb, ub=ub, is_integer=all false,
// index=pd.DatetimeIndex(timestamps)).
Ref series_of(PyObject* cols, PyObject* lb, PyObject* ub, PyObject* timestamps);
// dict(zip(series.index.to_pydatetime(), variables, strict=True)), refusing
// with ValueError a series that repeats a timestamp for different columns
// (`cols` is series.cols.tolist()): keyed by timestamp one of them would be
// lost.
Ref keyed_by_timestamp(PyObject* series, PyObject* variables, PyObject* cols);

// ---- classes -----------------------------------------------------------------
// Keeps the caller's model as `_model` (the adapters' __init__ check it first).
void store_model(PyObject* self, PyObject* model);
// Method specs that both adapters (and the interface) declare alike.
FunctionSpec init_spec(Impl impl, const char* model_annotation);
FunctionSpec blocks_method(const char* name, Impl impl, const char* returns);  // (self, blocks: list)
FunctionSpec to_series_spec(Impl impl, const char* variables_annotation);
FunctionSpec to_variables_spec(Impl impl, const char* returns);
FunctionSpec get_next_available_col_spec(Impl impl);

// An adapter's methods in declaration order; the four of the interface are
// marked typing.override.
struct AdapterMethods {
  FunctionSpec *init, *add_blocks, *to_series, *to_variables, *get_next_available_col, *add_variables,
      *add_constraints, *add_rows;
};
AdapterMethods highs_methods();   // highs_adapter.cpp
AdapterMethods gurobi_methods();  // gurobi_adapter.cpp

struct Method {
  FunctionSpec* spec;
  bool override_ = false;  // decorated with typing.override
};
// `class name(base)` holding the methods in order; decorated with
// typing.final when `final`. Bound in `d` under `name`.
void define_solver_class(PyObject* d, const char* name, PyObject* base, std::span<Method> methods,
                         bool final);

}  // namespace zz::engine::solvers

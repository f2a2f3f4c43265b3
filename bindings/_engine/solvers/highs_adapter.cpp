// HighsAdapter: function blocks into a caller's highspy.Highs model, and the
// model's variable handles to and from VariableSeries.
#include <algorithm>
#include <cmath>
#include <limits>

#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "_engine/solvers/solvers.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::solvers {

namespace {

Ref model_of(PyObject* self) { return attr(self, names::model); }

Ref empty_array(int typenum) {
  npy_intp dims[1] = {0};
  return check(PyArray_SimpleNew(1, dims, typenum));
}

// HiGHS reports a failed call in its status, not by raising: a batch it
// refused would otherwise be missing from the model without a word.
void require_not_error(const char* call_name, PyObject* status) {
  Ref error = global_attr("highspy", {"HighsStatus", "kError"});
  int failed = PyObject_RichCompareBool(status, error.get(), Py_EQ);
  if (failed < 0) throw PyError{};
  if (!failed) return;
  PyErr_Format(PyExc_RuntimeError, "Highs.%s returned %S", call_name, status);
  throw PyError{};
}

// A new float64 array whose entry order[k] is bounds[k]: the bound read for
// the k-th smallest column goes back to that column's place.
Ref align_order(PyObject* bounds, PyObject* order, Py_ssize_t n) {
  npy_intp dims[1] = {n};
  Ref out = linear::to_float64(check(PyArray_EMPTY(1, dims, NPY_FLOAT64, 0)).get());
  auto* b = reinterpret_cast<PyArrayObject*>(bounds);
  auto* o = reinterpret_cast<PyArrayObject*>(order);
  if (PyArray_CheckExact(bounds) && PyArray_NDIM(b) == 1 && PyArray_DIM(b, 0) == n &&
      PyArray_TYPE(b) == NPY_FLOAT64 && PyArray_ISNOTSWAPPED(b) && PyArray_IS_C_CONTIGUOUS(b) &&
      PyArray_ISALIGNED(b) && PyArray_TYPE(o) == NPY_INTP && PyArray_IS_C_CONTIGUOUS(o) &&
      PyArray_DIM(o, 0) == n) {
    const double* src = static_cast<const double*>(PyArray_DATA(b));
    const npy_intp* pos = static_cast<const npy_intp*>(PyArray_DATA(o));
    double* dst = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
    for (Py_ssize_t k = 0; k < n; ++k) dst[pos[k]] = src[k];  // argsort: a permutation of 0..n-1
    return out;
  }
  check_status(PyObject_SetItem(out.get(), order, bounds));
  return out;
}

// The int64 array of the column numbers, from exact ints; numpy converts
// (and reports) anything that does not fit.
Ref int64_of(PyObject* ints) {
  const Py_ssize_t n = PyList_GET_SIZE(ints);
  npy_intp dims[1] = {n};
  Ref out = check(PyArray_EMPTY(1, dims, NPY_INT64, 0));
  auto* p = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (Py_ssize_t i = 0; i < n; ++i) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(ints, i), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return linear::to_int64(ints);
    }
    p[i] = v;
  }
  return out;
}

// Whether a handle's `highs` names `model`: highspy keeps a weak proxy of the
// model there (one proxy per model, shared by its handles).
bool names_model(PyObject* owner, PyObject* model) {
  if (owner == model) return true;
  if (!PyWeakref_CheckProxy(owner)) return false;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* target = nullptr;
  check_status(PyWeakref_GetRef(owner, &target));
  Ref held(target);  // NULL once the model is gone
  return target == model;
#else
  return PyWeakref_GetObject(owner) == model;
#endif
}

// A column number: an int or a numpy integer, never a bool. int() would
// make a column number of much else (text, floats, True, a Fraction, a
// Decimal, a 0-d array), so data passed as variables would price columns 0,
// 1, ... that the caller never meant.
bool is_column_number(PyObject* v) {
  return (PyLong_Check(v) && !PyBool_Check(v)) || PyArray_IsScalar(v, Integer);
}

// The column numbers of a mapping's values, in order: int() of each (a
// highspy handle's int() is int(v.index), read here from the attribute
// without running its __int__ for each of a year's variables). A handle of
// another model is refused: its number would name a column of this one.
class ColumnReader {
 public:
  explicit ColumnReader(PyObject* model)
      : model_(model), handle_(global_attr("highspy", {"highs", "highs_var"})) {}

  Ref operator()(PyObject* v, PyObject* timestamp) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(v)) == handle_.get()) {
      require_own(v, timestamp);
      Ref index = attr(v, names::index);
      return PyLong_CheckExact(index.get()) ? index : check(PyNumber_Long(index.get()));
    }
    if (PyLong_CheckExact(v)) return Ref::borrow(v);
    const int is_handle = PyObject_IsInstance(v, handle_.get());
    check_status(is_handle);
    if (is_handle) {
      require_own(v, timestamp);
    } else if (!is_column_number(v)) {
      raise_not_a_variable(timestamp, v, "highspy.highs.highs_var");
    }
    Ref number(PyNumber_Long(v));
    if (number) return number;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyError{};
    raise_not_a_variable(timestamp, v, "highspy.highs.highs_var");
  }

 private:
  void require_own(PyObject* v, PyObject* timestamp) {
    Ref owner(PyObject_GetAttr(v, names::highs.get()));
    if (!owner) {
      // A handle that does not say its model cannot be checked.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
      PyErr_Clear();
      return;
    }
    if (owner.get() == known_.get()) return;
    if (!names_model(owner.get(), model_)) raise_foreign_variable(timestamp, "highspy.Highs");
    known_ = std::move(owner);
  }

  PyObject* model_;
  Ref handle_;
  Ref known_;  // the last `highs` found to name the model
};

// The distinct columns of `ascending` (int64, sorted) when one repeats, and
// for each of its entries the position of its column among them; `asked` is
// empty when every column is distinct.
struct DistinctColumns {
  Ref asked, slots;
};
DistinctColumns distinct_columns(PyObject* ascending) {
  Ref a = check(PyArray_FROM_OTF(ascending, NPY_INT64, NPY_ARRAY_CARRAY_RO));
  const auto* p = static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
  const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a.get()));
  npy_intp k = 1;
  while (k < n && p[k] != p[k - 1]) ++k;
  if (k >= n) return {};
  npy_intp dims[1] = {n};
  Ref slots = check(PyArray_EMPTY(1, dims, NPY_INTP, 0));
  auto* slot = static_cast<npy_intp*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(slots.get())));
  std::vector<int64_t> distinct;
  for (npy_intp i = 0; i < n; ++i) {
    if (i == 0 || p[i] != p[i - 1]) distinct.push_back(p[i]);
    slot[i] = static_cast<npy_intp>(distinct.size()) - 1;
  }
  dims[0] = static_cast<npy_intp>(distinct.size());
  Ref asked = check(PyArray_EMPTY(1, dims, NPY_INT64, 0));
  std::copy(distinct.begin(), distinct.end(),
            static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(asked.get()))));
  return {std::move(asked), std::move(slots)};
}

// ---- methods --------------------------------------------------------------------

// The methods the adapter calls on its model.
PyObject* init(Args& a) {
  auto [model] = a.unpack<1>();
  require_model(model, "highspy.Highs",
                {"getNumCol", "getCols", "addCols", "changeColsIntegrality", "addRows"});
  store_model(a.self, model);
  Py_RETURN_NONE;
}
FunctionSpec s_init = init_spec(init, "highspy.Highs");

PyObject* add_blocks(Args& a) {
  auto [blocks] = a.unpack<1>();
  check(PyObject_CallMethodOneArg(a.self, names::add_variables.get(), blocks));
  check(PyObject_CallMethodOneArg(a.self, names::add_constraints.get(), blocks));
  Py_RETURN_NONE;
}
FunctionSpec s_add_blocks = blocks_method("add_blocks", add_blocks, "None");

PyObject* to_series(Args& a) {
  auto [variables] = a.unpack<1>();
  auto [timestamps, ordered] = sorted_items(variables);
  const Py_ssize_t n = PyList_GET_SIZE(timestamps.get());
  Ref model = model_of(a.self);
  Ref ints = check(PyList_New(n));
  ColumnReader column_number(model.get());
  for (Py_ssize_t i = 0; i < n; ++i)
    PyList_SET_ITEM(
        ints.get(), i,
        column_number(PyList_GET_ITEM(ordered.get(), i), PyList_GET_ITEM(timestamps.get(), i)).release());
  Ref cols = int64_of(ints.get());
  Ref order = check(PyArray_ArgSort(reinterpret_cast<PyArrayObject*>(cols.get()), 0, NPY_QUICKSORT));
  Ref ascending = check(PyObject_GetItem(cols.get(), order.get()));
  // A variable used at several timestamps (a flat load) is one column:
  // HiGHS refuses a column asked for twice, so each is asked for once.
  DistinctColumns distinct = distinct_columns(ascending.get());
  PyObject* wanted = distinct.asked ? distinct.asked.get() : ascending.get();
  Ref asked = linear::to_int32(wanted);
  Ref count = check(PyLong_FromSsize_t(PyObject_Length(wanted)));
  Ref result =
      check(PyObject_CallMethodObjArgs(model.get(), names::getCols.get(), count.get(), asked.get(), nullptr));
  auto [status, u1, u2, lower, upper, u5] = unpack_tuple<6>(result.get());
  Ref ok = global_attr("highspy", {"HighsStatus", "kOk"});
  Ref differs = check(PyObject_RichCompare(status.get(), ok.get(), Py_NE));
  if (truth(differs.get())) {
    PyErr_SetString(PyExc_ValueError, "failed to read column bounds");
    throw PyError{};
  }
  if (distinct.asked) {
    lower = call(np("take"), lower, distinct.slots);
    upper = call(np("take"), upper, distinct.slots);
  }
  Ref lb = align_order(lower.get(), order.get(), n);
  Ref ub = align_order(upper.get(), order.get(), n);
  require_finite_bounds(lb.get(), ub.get(), std::numeric_limits<double>::infinity());
  return series_of(cols.get(), lb.get(), ub.get(), timestamps.get()).release();
}
FunctionSpec s_to_series = to_series_spec(to_series, "dict[datetime.datetime, highspy.highs.highs_var]");

PyObject* to_variables(Args& a) {
  auto [series] = a.unpack<1>();
  Ref series_cols = attr(series, names::cols);
  Ref cols = check(PyObject_CallMethodNoArgs(series_cols.get(), names::tolist.get()));
  Ref handle = global_attr("highspy", {"highs", "highs_var"});
  Ref model = model_of(a.self);
  Ref it = check(PyObject_GetIter(cols.get()));
  Ref variables = check(PyList_New(0));
  while (Ref col{PyIter_Next(it.get())}) {
    Ref v = call(handle, col, model);
    check_status(PyList_Append(variables.get(), v.get()));
  }
  if (PyErr_Occurred()) throw PyError{};
  Ref col_list = check(PySequence_List(cols.get()));
  return keyed_by_timestamp(series, variables.get(), col_list.get()).release();
}
FunctionSpec s_to_variables =
    to_variables_spec(to_variables, "dict[datetime.datetime, highspy.highs.highs_var]");

PyObject* get_next_available_col(Args& a) {
  Ref model = model_of(a.self);
  return int_result(check(PyObject_CallMethodNoArgs(model.get(), names::getNumCol.get())));
}
FunctionSpec s_get_next_available_col = get_next_available_col_spec(get_next_available_col);

PyObject* add_variables(Args& a) {
  auto [blocks] = a.unpack<1>();
  std::vector<Ref> series = new_column_series(blocks);
  if (series.empty()) Py_RETURN_NONE;
  Ref lower = concat_field(series, names::lb);
  Ref upper = concat_field(series, names::ub);
  Ref is_ints = concat_field(series, names::is_integer);
  const Py_ssize_t num_cols = PyObject_Length(lower.get());
  if (num_cols < 0) throw PyError{};
  npy_intp dims[1] = {num_cols};
  Ref objective = check(PyArray_ZEROS(1, dims, NPY_FLOAT64, 0));
  Ref count = check(PyLong_FromSsize_t(num_cols)), no_entries = check(PyLong_FromLong(0));
  Ref starts = empty_array(NPY_INT32), indices = empty_array(NPY_INT32), values = empty_array(NPY_FLOAT64);
  Ref model = model_of(a.self);
  Ref status = check(PyObject_CallMethodObjArgs(model.get(), names::addCols.get(), count.get(),
                                                objective.get(), lower.get(), upper.get(), no_entries.get(),
                                                starts.get(), indices.get(), values.get(), nullptr));
  require_not_error("addCols", status.get());

  Ref any = check(PyObject_CallMethod(is_ints.get(), "any", nullptr));
  if (!truth(any.get())) Py_RETURN_NONE;
  Ref all_cols = linear::to_int32(concat_field(series, names::cols).get());
  Ref int_cols = check(PyObject_GetItem(all_cols.get(), is_ints.get()));
  const Py_ssize_t num_int = PyObject_Length(int_cols.get());
  if (num_int < 0) throw PyError{};
  Ref k = check(PyLong_FromSsize_t(num_int));
  Ref kind = global_attr("highspy", {"HighsVarType", "kInteger"});
  Ref kind_int = check(PyNumber_Long(kind.get()));
  Ref integrality = call(np("full"), k, kind_int, np("uint8"));
  status = check(PyObject_CallMethodObjArgs(model.get(), names::changeColsIntegrality.get(), k.get(),
                                            int_cols.get(), integrality.get(), nullptr));
  require_not_error("changeColsIntegrality", status.get());
  Py_RETURN_NONE;
}
FunctionSpec s_add_variables = blocks_method("_add_variables", add_variables, "None");

PyObject* add_constraints(Args& a) {
  auto [blocks] = a.unpack<1>();
  Ref add_rows = attr(a.self, names::add_rows);
  Ref eqs = joined_batches(types::EqualitySeries.get(), blocks, names::equalities);
  if (eqs.get() != Py_None) call(add_rows, eqs, kw("is_equality", Py_True));
  // Joined only once the equality rows are in the model.
  Ref ineqs = joined_batches(types::InequalitySeries.get(), blocks, names::inequalities);
  if (ineqs.get() != Py_None) call(add_rows, ineqs, kw("is_equality", Py_False));
  Py_RETURN_NONE;
}
FunctionSpec s_add_constraints = blocks_method("_add_constraints", add_constraints, "None");

PyObject* add_rows(Args& a) {
  auto [constraints, is_equality_arg] = a.unpack<2>();
  // is_equality's truth value was taken by the parser, before this test.
  require_instance(constraints, types::ConstraintSeries.get(), "constraints");
  const bool is_equality = as_bool(is_equality_arg);
  Ref rhs = attr(constraints, names::rhs);
  const Py_ssize_t num_rows = PyObject_Length(rhs.get());
  if (num_rows < 0) throw PyError{};
  Ref nrows = check(PyLong_FromSsize_t(num_rows));

  Ref coo_array = coo_array_now();
  Ref coefs = attr(constraints, names::coefs), rows = attr(constraints, names::rows);
  Ref cols = attr(constraints, names::cols);
  Ref model = model_of(a.self);
  Ref ncols = check(PyObject_CallMethodNoArgs(model.get(), names::getNumCol.get()));
  CsrArrays csr;
  bool fast = false;
  if (PyLong_CheckExact(ncols.get()) && is_scipy_coo_array(coo_array.get())) {
    const Py_ssize_t width = PyLong_AsSsize_t(ncols.get());
    if (width == -1 && PyErr_Occurred())
      PyErr_Clear();
    else
      fast = csr_fast(coefs.get(), rows.get(), cols.get(), num_rows, width, csr);
  }
  if (!fast) {
    Ref matrix = csr_literal(coo_array.get(), coefs.get(), rows.get(), cols.get(), nrows.get(), ncols.get());
    Ref indptr = getattr(matrix, "indptr");
    Ref all_but_last = check(PySlice_New(nullptr, check(PyLong_FromLong(-1)).get(), nullptr));
    csr.starts = linear::to_int32(check(PyObject_GetItem(indptr.get(), all_but_last.get())).get());
    csr.indices = linear::to_int32(getattr(matrix, "indices").get());
    csr.data = getattr(matrix, "data");
  }
  Ref lower;
  if (is_equality) {
    lower = attr(constraints, names::rhs);
  } else {
    Ref inf = global_attr("highspy", {"kHighsInf"});
    Ref neg = check(PyNumber_Negative(inf.get()));
    lower = call(np("full"), nrows, neg);
  }
  Ref upper = attr(constraints, names::rhs);
  const Py_ssize_t nnz = PyObject_Length(csr.data.get());
  if (nnz < 0) throw PyError{};
  Ref num_elements = check(PyLong_FromSsize_t(nnz));
  Ref status = check(PyObject_CallMethodObjArgs(model.get(), names::addRows.get(), nrows.get(), lower.get(),
                                                upper.get(), num_elements.get(), csr.starts.get(),
                                                csr.indices.get(), csr.data.get(), nullptr));
  require_not_error("addRows", status.get());
  Py_RETURN_NONE;
}
FunctionSpec s_add_rows{
    .name = "_add_rows",
    .impl = add_rows,
    .params = {{.name = "constraints", .annotation = "ConstraintSeries"},
               {.name = "is_equality", .annotation = "bool", .kind = Kind::Bool, .kw_only = true}},
    .returns = "None",
    .binding = Binding::Method};

}  // namespace

AdapterMethods highs_methods() {
  return {&s_init,          &s_add_blocks,      &s_to_series, &s_to_variables, &s_get_next_available_col,
          &s_add_variables, &s_add_constraints, &s_add_rows};
}

}  // namespace zz::engine::solvers

// VariableSeries: validation, new column blocks, gather.
#include <cmath>

#include "_engine/definitions.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "common/function.h"

namespace zz::engine::linear {

namespace {

// PyObject_IsTrue returns -1 when the truth test itself raises. Throwing there keeps the Python
// error set and stops a failed test from being read as true.
bool truth(const Ref& r) {
  int t = PyObject_IsTrue(r.get());
  if (t < 0) throw PyError{};
  return t != 0;
}

// Does not return: the Python error is set first, then the throw unwinds, so code after a call can
// rely on the condition having been met.
void value_error(const char* msg) {
  PyErr_SetString(PyExc_ValueError, msg);
  throw PyError{};
}

}  // namespace

// Checks run from cheap to costly: dtypes, then lengths, then values. Values are read directly
// when both bounds are canonical float64 arrays and go through numpy otherwise; both routes raise
// the same two messages, so callers cannot tell them apart.
void validate_variable_series(PyObject* vs) {
  require(vs, types::VariableSeries, "self");
  PyObject* cols = fld(vs, f::vs_cols);
  PyObject* lb = fld(vs, f::vs_lb);
  PyObject* ub = fld(vs, f::vs_ub);
  PyObject* is_integer = fld(vs, f::vs_is_integer);
  PyObject* index = fld(vs, f::vs_index);
  ensure_int64(cols);
  ensure_float64(lb);
  ensure_float64(ub);
  ensure_bool(is_integer);
  // The length of cols is the reference for the other four. For index the length is the one thing
  // checked here, not its type.
  const Py_ssize_t n = length(cols);
  if (length(lb) != n || length(ub) != n || length(is_integer) != n || length(index) != n)
    value_error("arrays must have equal length");
  // An empty block is valid, as there are no bounds to test.
  if (n == 0) return;
  // A null from canon is not an error here; it sends the check to the numpy route below.
  PyArrayObject* l = canon(lb, NPY_FLOAT64, n);
  PyArrayObject* u = canon(ub, NPY_FLOAT64, n);
  if (l && u) {
    const double* lp = data<double>(l);
    const double* up = data<double>(u);
    // Finiteness must come before the order test. A comparison with NaN is false, so on the numpy
    // route `lb > ub` would let a NaN bound through.
    if (!all_finite(lp, up, n)) value_error("lb and ub must be finite");
    if (!all_at_most(lp, up, n)) value_error("lb must be <= ub element-wise");
    return;
  }
  // Here ub is tested only once lb has proved finite, since one failure already decides the
  // result.
  Ref fl = call(np("isfinite"), lb);
  Ref all_l = call_method(fl.get(), "all");
  bool finite = truth(all_l);
  if (finite) {
    Ref fu = call(np("isfinite"), ub);
    Ref all_u = call_method(fu.get(), "all");
    finite = truth(all_u);
  }
  if (!finite) value_error("lb and ub must be finite");
  // Looks for a violation rather than for agreement, so equal bounds pass: lb [0, 2] with ub [1,
  // 2] gives [False, False], while lb [0, 3] with ub [1, 2] gives [False, True] and raises.
  Ref gt = check(PyObject_RichCompare(lb, ub, Py_GT));
  Ref any = call_method(gt.get(), "any");
  if (truth(any)) value_error("lb must be <= ub element-wise");
}

namespace {

// Columns start .. start+n-1. A block running past the largest int64 column
// is refused: wrapped into negative numbers it would name other columns.
Ref arange_cols(long long start, Py_ssize_t n) {
  long long last;
  // Testing the last column covers the whole block, because the others lie between it and start.
  // With start 9223372036854775806, n = 2 still fits and n = 3 overflows. The n > 0 guard keeps an
  // empty block, which has no last column, from computing start - 1.
  if (n > 0 && __builtin_add_overflow(start, static_cast<long long>(n - 1), &last)) {
    PyErr_SetString(PyExc_OverflowError, "column number out of the int64 range");
    throw PyError{};
  }
  Ref cols = new_array(n, NPY_INT64);
  int64_t* c = data<int64_t>(cols);
  // This sum cannot overflow, since i stops at n - 1 and start + n - 1 was checked above.
  for (Py_ssize_t i = 0; i < n; ++i) c[i] = static_cast<int64_t>(start + i);
  return cols;
}

// For NPY_BOOL, v counts as a truth value, so 0.0 gives false and anything else true. Every other
// typenum is written as doubles, so the caller must pass NPY_FLOAT64 there or the element size
// will not match.
Ref filled(Py_ssize_t n, int typenum, double v) {
  Ref a = new_array(n, typenum);
  if (typenum == NPY_BOOL) {
    npy_bool* p = data<npy_bool>(a);
    for (Py_ssize_t i = 0; i < n; ++i) p[i] = v != 0.0;
  } else {
    double* p = data<double>(a);
    for (Py_ssize_t i = 0; i < n; ++i) p[i] = v;
  }
  return a;
}

}  // namespace

// The length of index sets the block size: start_col 10 with three timestamps gives columns 10, 11
// and 12. lb and ub are handed on as given, without comparing their lengths to n in this function.
Ref continuous(PyObject* cls, long long start_col, PyObject* lb, PyObject* ub, PyObject* index) {
  const Py_ssize_t n = length(index);
  Ref cols = arange_cols(start_col, n);
  Ref is_int = filled(n, NPY_BOOL, 0.0);
  return record::make(cls, {cols.get(), lb, ub, is_int.get(), index});
}

// A binary variable is an integer one bounded by 0 and 1, so nothing but the first column and the
// index has to be supplied.
Ref binary(PyObject* cls, long long start_col, PyObject* index) {
  const Py_ssize_t n = length(index);
  Ref cols = arange_cols(start_col, n);
  Ref lb = filled(n, NPY_FLOAT64, 0.0), ub = filled(n, NPY_FLOAT64, 1.0);
  Ref is_int = filled(n, NPY_BOOL, 1.0);
  return record::make(cls, {cols.get(), lb.get(), ub.get(), is_int.get(), index});
}

namespace {

// Takes positions `idx` (already bounds-checked, wrapped) of a canonical array.
template <class T>
Ref take(PyArrayObject* a, const std::vector<Py_ssize_t>& idx, int typenum) {
  // The result is a fresh array in the order of idx, repeats included: values [5, 6, 7] with idx
  // [2, 0, 2] give [7, 5, 7].
  Ref out = new_array(static_cast<Py_ssize_t>(idx.size()), typenum);
  const T* s = data<T>(a);
  T* o = data<T>(out);
  for (size_t k = 0; k < idx.size(); ++k) o[k] = s[idx[k]];
  return out;
}

// Positions selected by `indices` when it is a canonical int64 array of
// in-range positions or a canonical bool mask of length m; false otherwise
// (numpy then decides, errors included).
bool positions(PyObject* indices, Py_ssize_t m, std::vector<Py_ssize_t>& out) {
  // No length is demanded of an integer array, because it may select fewer or more than m entries.
  // A mask, tried next, must have exactly m.
  if (PyArrayObject* ia = canon(indices, NPY_INT64)) {
    const int64_t* p = data<int64_t>(ia);
    const Py_ssize_t k = len1(ia);
    out.resize(static_cast<size_t>(k));
    for (Py_ssize_t i = 0; i < k; ++i) {
      int64_t v = p[i];
      // Negative positions count from the end, as in numpy. With m = 5, -1 becomes 4, while -6
      // becomes -1 and is refused by the next test.
      if (v < 0) v += m;
      // Leaves `out` partly filled, so the caller must ignore it after a false result.
      if (v < 0 || v >= m) return false;
      out[static_cast<size_t>(i)] = static_cast<Py_ssize_t>(v);
    }
    return true;
  }
  if (PyArrayObject* ba = canon(indices, NPY_BOOL, m)) {
    const npy_bool* p = data<npy_bool>(ba);
    out.clear();
    for (Py_ssize_t i = 0; i < m; ++i)
      if (p[i]) out.push_back(i);
    return true;
  }
  return false;
}

}  // namespace

// All four arrays are selected by the same route with the same indices, which keeps column, bounds
// and integer flag of each variable aligned.
Ref gather(PyObject* vs, PyObject* indices, PyObject* index) {
  require(vs, types::VariableSeries, "self");
  PyObject* cols = fld(vs, f::vs_cols);
  PyObject* lb = fld(vs, f::vs_lb);
  PyObject* ub = fld(vs, f::vs_ub);
  PyObject* is_int = fld(vs, f::vs_is_integer);
  Ref c, l, u, b;
  std::vector<Py_ssize_t> idx;
  PyArrayObject* ca = canon(cols, NPY_INT64);
  // The -1 is a placeholder that is never used as a length: without ca the other canon calls are
  // skipped and the condition below stops before positions().
  const Py_ssize_t m = ca ? len1(ca) : -1;
  PyArrayObject* la = ca ? canon(lb, NPY_FLOAT64, m) : nullptr;
  PyArrayObject* ua = ca ? canon(ub, NPY_FLOAT64, m) : nullptr;
  PyArrayObject* ba = ca ? canon(is_int, NPY_BOOL, m) : nullptr;
  if (ca && la && ua && ba && positions(indices, m, idx)) {
    c = take<int64_t>(ca, idx, NPY_INT64);
    l = take<double>(la, idx, NPY_FLOAT64);
    u = take<double>(ua, idx, NPY_FLOAT64);
    b = take<npy_bool>(ba, idx, NPY_BOOL);
  } else {
    // Python indexing takes over for whatever the direct route does not accept, and an error
    // raised by it is passed on through check.
    c = check(PyObject_GetItem(cols, indices));
    l = check(PyObject_GetItem(lb, indices));
    u = check(PyObject_GetItem(ub, indices));
    b = check(PyObject_GetItem(is_int, indices));
  }
  Ref new_index;
  // A given index is used as it is, without comparing its length to the selection. Null and None
  // both mean that the series' own index is subset instead.
  if (index != nullptr && index != Py_None)
    new_index = Ref::borrow(index);
  else
    new_index = check(PyObject_GetItem(fld(vs, f::vs_index), indices));
  return record::make(types::VariableSeries.get(), {c.get(), l.get(), u.get(), b.get(), new_index.get()});
}

// ---- Python-visible methods -------------------------------------------------
namespace {

// The spec of each method stands below its body; the parser has checked
// `self` (self_type) and the arguments before the body runs.
PyObject* py_post_init(Args& a) {
  validate_variable_series(a.self);
  Py_RETURN_NONE;
}
FunctionSpec s_post_init{.name = "__post_init__",
                         .impl = py_post_init,
                         .params = {},
                         .returns = "None",
                         .binding = Binding::Method,
                         .self_type = &types::VariableSeries};

// For a class method `a.self` is the class, which is passed on as the type to build. The unpacking
// order must match the order of .params in the spec, and release() hands the owned reference to
// Python.
PyObject* py_continuous(Args& a) {
  auto [start_col, lb, ub, index] = a.unpack<4>();
  return continuous(a.self, as_int(start_col), lb, ub, index).release();
}
FunctionSpec s_continuous{.name = "continuous",
                          .impl = py_continuous,
                          .params = {{.name = "start_col", .annotation = "int", .kind = Kind::Int},
                                     {.name = "lb", .annotation = "Float64Array"},
                                     {.name = "ub", .annotation = "Float64Array"},
                                     {.name = "index", .annotation = "pd.DatetimeIndex"}},
                          .returns = "Self",
                          .binding = Binding::ClassMethod};

PyObject* py_binary(Args& a) {
  auto [start_col, index] = a.unpack<2>();
  return binary(a.self, as_int(start_col), index).release();
}
FunctionSpec s_binary{.name = "binary",
                      .impl = py_binary,
                      .params = {{.name = "start_col", .annotation = "int", .kind = Kind::Int},
                                 {.name = "index", .annotation = "pd.DatetimeIndex"}},
                      .returns = "Self",
                      .binding = Binding::ClassMethod};

// When the caller omits `index` it arrives as None, and gather then derives it from the series.
PyObject* py_gather(Args& a) {
  auto [indices, index] = a.unpack<2>();
  return gather(a.self, indices, index).release();
}
FunctionSpec s_gather{
    .name = "gather",
    .impl = py_gather,
    .params = {{.name = "indices", .annotation = "Int64Array | BoolArray"},
               {.name = "index", .annotation = "pd.DatetimeIndex | None", .default_expr = "None"}},
    .returns = "VariableSeries",
    .binding = Binding::Method,
    .self_type = &types::VariableSeries};

}  // namespace

}  // namespace zz::engine::linear

namespace zz::engine {

void define_VariableSeries(PyObject* d) {
  using namespace linear;
  PyObject* t = types::VariableSeries.get();
  // The specs are passed by reference and have static storage, so they stay valid after this
  // function returns.
  for (FunctionSpec* s : {&s_post_init, &s_continuous, &s_binary, &s_gather})
    add_function(t, *s, d, "VariableSeries");
  return record::attach_dataclass_metadata(t);
}

}  // namespace zz::engine

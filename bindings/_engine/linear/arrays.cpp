// Array helpers: dtype and dimension tests, coercions, broadcast, bounds.
#include <cfloat>
#include <cmath>
#include <string>

#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "common/module.h"

namespace zz::engine::linear {

// The elements are uninitialised, so the caller must write each one before the array is read.
Ref new_array(Py_ssize_t n, int typenum) {
  npy_intp dims[1] = {n};
  return check(PyArray_SimpleNew(1, dims, typenum));
}

namespace {

// Wraps n elements at `at` without copying them. The view holds its own reference to `buffer`, so
// the memory lives until the last view of it is gone.
Ref view_of(PyObject* buffer, char* at, Py_ssize_t n, int typenum) {
  npy_intp dims[1] = {n};
  PyArray_Descr* descr = PyArray_DescrFromType(typenum);  // new reference, stolen below
  if (!descr) throw PyError{};
  Ref view =
      check(PyArray_NewFromDescr(&PyArray_Type, descr, 1, dims, nullptr, at, NPY_ARRAY_CARRAY, nullptr));
  // PyArray_SetBaseObject steals the reference it is given, even on failure, hence the new one.
  check_status(PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(view.get()), Py_NewRef(buffer)));
  return view;
}

}  // namespace

// One allocation serves all four arrays, whose elements are 8 bytes each. With nnz = 2 and nrows =
// 1 the buffer has 7 places, and cols, rows, coefs and rhs start at bytes 0, 16, 32 and 48. The
// contents are uninitialised.
BatchArrays new_batch_arrays(Py_ssize_t nnz, Py_ssize_t nrows) {
  // Dividing the limit instead of multiplying nnz keeps the test itself from overflowing.
  if (nnz < 0 || nrows < 0 || nnz > (PY_SSIZE_T_MAX / 8 - nrows) / 3) {
    PyErr_NoMemory();
    throw PyError{};
  }
  Ref buffer = new_array(3 * nnz + nrows, NPY_FLOAT64);
  char* base = data<char>(buffer);
  BatchArrays out;
  out.cols = view_of(buffer.get(), base, nnz, NPY_INT64);
  out.rows = view_of(buffer.get(), base + 8 * nnz, nnz, NPY_INT64);
  out.coefs = view_of(buffer.get(), base + 16 * nnz, nnz, NPY_FLOAT64);
  out.rhs = view_of(buffer.get(), base + 24 * nnz, nrows, NPY_FLOAT64);
  out.c = data<int64_t>(out.cols);
  out.r = data<int64_t>(out.rows);
  out.v = data<double>(out.coefs);
  out.b = data<double>(out.rhs);
  return out;
}

// Subclasses count too, so a bool is read as 0.0 or 1.0 and np.float64 as a float. For other types
// `out` stays untouched.
bool number_value(PyObject* x, double& out) {
  if (PyFloat_Check(x)) {
    out = PyFloat_AS_DOUBLE(x);
    return true;
  }
  if (PyLong_Check(x)) {
    out = PyLong_AsDouble(x);
    // -1.0 is both a valid result and the error signal, so only a pending exception, such as for
    // an int beyond the range of a double, makes it a failure.
    if (out == -1.0 && PyErr_Occurred()) throw PyError{};
    return true;
  }
  return false;
}

bool is_variable_series(PyObject* x) {
  return PyObject_TypeCheck(x, reinterpret_cast<PyTypeObject*>(types::VariableSeries.get()));
}

bool is_series(PyObject* x) {
  int r = PyObject_IsInstance(x, pd("Series").get());
  if (r < 0) throw PyError{};
  return r != 0;
}

Py_ssize_t length(PyObject* x) {
  Py_ssize_t n = PyObject_Length(x);
  if (n < 0) throw PyError{};
  return n;
}

Ref mul(PyObject* a, PyObject* b) { return check(PyNumber_Multiply(a, b)); }
Ref sub(PyObject* a, PyObject* b) { return check(PyNumber_Subtract(a, b)); }
Ref add(PyObject* a, PyObject* b) { return check(PyNumber_Add(a, b)); }
Ref pyfloat(double v) { return check(PyFloat_FromDouble(v)); }
Ref pyint(long long v) { return check(PyLong_FromLongLong(v)); }

void ensure_1d(PyObject* x) {
  if (PyArray_Check(x)) {
    int nd = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(x));
    if (nd == 1) return;
    PyErr_Format(PyExc_ValueError, "array must be 1-D, got %d-D", nd);
    throw PyError{};
  }
  // Objects other than numpy arrays are judged by their own `ndim`, compared at Python level.
  Ref ndim = getattr(x, "ndim");
  Ref one = pyint(1);
  Ref ne = check(PyObject_RichCompare(ndim.get(), one.get(), Py_NE));
  int t = PyObject_IsTrue(ne.get());
  if (t < 0) throw PyError{};
  if (!t) return;
  Ref text = check(PyObject_Str(ndim.get()));
  PyErr_Format(PyExc_ValueError, "array must be 1-D, got %U-D", text.get());
  throw PyError{};
}

namespace {

// `name`: the numpy dtype as np.<name>, read only when the general test runs.
PyObject* ensure_dtype(PyObject* x, int typenum, const char* name) {
  if (PyArray_Check(x)) {
    auto* a = reinterpret_cast<PyArrayObject*>(x);
    // Type number and byte order settle the usual case without Python calls. An array that fails
    // here may still have an equal dtype under another type number, so it goes on to the general
    // test.
    if (PyArray_TYPE(a) == typenum && PyArray_ISNOTSWAPPED(a)) {
      ensure_1d(x);
      return x;
    }
  }
  // The general test: dtype equality as numpy defines it.
  Ref dtype = getattr(x, "dtype");
  Ref ne = check(PyObject_RichCompare(dtype.get(), np(name).get(), Py_NE));
  int t = PyObject_IsTrue(ne.get());
  if (t < 0) throw PyError{};
  if (t) {
    Ref text = check(PyObject_Str(dtype.get()));
    PyErr_Format(PyExc_ValueError, "array must be %s, got %U", name, text.get());
    throw PyError{};
  }
  ensure_1d(x);
  return x;
}

// The result may be x itself or share its memory, since a matching array is returned as it is and
// astype runs with copy=False. Callers must not write into it.
Ref to_dtype(PyObject* x, int typenum, const char* name) {
  if (is_series(x)) {
    Ref values = call_method(x, "to_numpy");
    return call_method(values.get(), "astype", np(name), kw("copy", Py_False));
  }
  if (PyArray_Check(x)) {
    auto* a = reinterpret_cast<PyArrayObject*>(x);
    if (PyArray_TYPE(a) == typenum && PyArray_ISNOTSWAPPED(a)) return Ref::borrow(x);
    return call_method(x, "astype", np(name), kw("copy", Py_False));
  }
  return call(np("array"), x, kw("dtype", np(name)));
}

}  // namespace

PyObject* ensure_int64(PyObject* x) { return ensure_dtype(x, NPY_INT64, "int64"); }
PyObject* ensure_float64(PyObject* x) { return ensure_dtype(x, NPY_FLOAT64, "float64"); }
PyObject* ensure_bool(PyObject* x) { return ensure_dtype(x, NPY_BOOL, "bool_"); }

Ref to_bool(PyObject* x) { return to_dtype(x, NPY_BOOL, "bool_"); }
Ref to_int32(PyObject* x) { return to_dtype(x, NPY_INT32, "int32"); }
Ref to_int64(PyObject* x) { return to_dtype(x, NPY_INT64, "int64"); }
Ref to_float64(PyObject* x) { return to_dtype(x, NPY_FLOAT64, "float64"); }

// Presents x to a raw loop: a number becomes a null pointer plus its value, an array its data
// pointer. The pointer owns nothing, so x and `keep` must outlive `out`. False means that x has no
// such form; linear_combination then leaves the work to numpy.
bool fast_vals(PyObject* x, Py_ssize_t n, Vals& out, std::vector<Ref>& keep) {
  double v;
  if (number_value(x, v)) {
    out = Vals{nullptr, v};
    return true;
  }
  PyObject* arr = x;
  // An ndarray subclass is refused here, so operators it overrides still apply in the general
  // path.
  if (!PyArray_CheckExact(x)) {
    if (!is_series(x)) return false;
    keep.push_back(broadcast(x, n));
    arr = keep.back().get();
  }
  PyArrayObject* a = canon(arr, NPY_FLOAT64, n);
  if (!a) return false;
  out = Vals{data<double>(a), 0.0};
  return true;
}

// Needs n >= 1, because p[0] is read before the loop.
ZZ_VECTORISE void min_max(const int64_t* p, Py_ssize_t n, int64_t& lo, int64_t& hi) {
  int64_t l = p[0], h = p[0];
  for (Py_ssize_t i = 1; i < n; ++i) {
    l = p[i] < l ? p[i] : l;
    h = p[i] > h ? p[i] : h;
  }
  lo = l, hi = h;
}

// Each id must be a valid position in `seen`; nothing is checked here. Duplicates are harmless:
// ids {2, 0, 2} on three zeroed bytes give {1, 0, 1}, for which count_marked returns 2.
void mark(const int64_t* ids, Py_ssize_t n, unsigned char* seen) {
  for (Py_ssize_t i = 0; i < n; ++i) seen[ids[i]] = 1;
}

// Adds the bytes up, so each must be 0 or 1, as mark leaves them.
ZZ_VECTORISE Py_ssize_t count_marked(const unsigned char* seen, Py_ssize_t n) {
  Py_ssize_t count = 0;
  for (Py_ssize_t i = 0; i < n; ++i) count += seen[i];
  return count;
}

ZZ_VECTORISE void fill_with(double* p, Py_ssize_t n, double v) {
  for (Py_ssize_t i = 0; i < n; ++i) p[i] = v;
}

// Written as flags or-ed together (a NaN fails every comparison), which
// the compiler vectorises.
ZZ_VECTORISE bool all_finite(const double* a, const double* b, Py_ssize_t n) {
  int bad = 0;
  // The negated <= is true for a NaN as well as for an infinity; a plain > DBL_MAX would let the
  // NaN pass.
  for (Py_ssize_t i = 0; i < n; ++i) bad |= !(std::fabs(a[i]) <= DBL_MAX) | !(std::fabs(b[i]) <= DBL_MAX);
  return !bad;
}

// A NaN on either side compares false and so does not count as a violation. Empty input gives
// true.
ZZ_VECTORISE bool all_at_most(const double* a, const double* b, Py_ssize_t n) {
  int bad = 0;
  for (Py_ssize_t i = 0; i < n; ++i) bad |= a[i] > b[i];
  return !bad;
}

Ref where_indices(PyObject* mask) {
  if (PyArrayObject* m = canon(mask, NPY_BOOL)) {
    const Py_ssize_t n = len1(m);
    const npy_bool* p = data<npy_bool>(m);
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < n; ++i) count += p[i] != 0;
    Ref out = new_array(count, NPY_INT64);
    int64_t* o = data<int64_t>(out);
    // Branch-free: every position is written, a false one is overwritten by
    // the next; the loop ends once all `count` places hold a true position.
    for (Py_ssize_t i = 0, k = 0; k < count; ++i) {
      // For the mask {0, 1, 0, 1} count is 2: place 0 receives 0, then 1, place 1 receives 2, then
      // 3, and the result is {1, 3}. With no true position the loop never starts, so nothing is
      // written to the empty array.
      o[k] = i;
      k += p[i] != 0;
    }
    return out;
  }
  Ref w = call(np("where"), mask);
  Ref first = check(PySequence_GetItem(w.get(), 0));
  return call_method(first.get(), "astype", np("int64"), kw("copy", Py_False));
}

Ref broadcast(PyObject* x, Py_ssize_t n) {
  double v;
  if (number_value(x, v)) {
    // numpy gets the negative length so that the caller sees numpy's own error.
    if (n < 0) {
      Ref nn = pyint(n), fv = pyfloat(v);
      return call(np("full"), nn, fv, np("float64"));
    }
    Ref out = new_array(n, NPY_FLOAT64);
    double* o = data<double>(out);
    for (Py_ssize_t i = 0; i < n; ++i) o[i] = v;
    return out;
  }
  // Anything else, arrays included, passes through unchanged, with neither length nor dtype
  // checked.
  if (!is_series(x)) return Ref::borrow(x);
  Py_ssize_t len = length(x);
  if (debug_enabled() && len != n) {
    PyErr_Format(PyExc_AssertionError, "broadcast: expected length %zd, got %zd", n, len);
    throw PyError{};
  }
  return call_method(x, "to_numpy", kw("dtype", np("float64")));
}

// A known value is its own lower and upper bound, so both results are then the same object and
// must not be changed in place.
std::pair<Ref, Ref> get_bounds(PyObject* x, PyObject* index) {
  if (is_variable_series(x)) return {Ref::borrow(fld(x, f::vs_lb)), Ref::borrow(fld(x, f::vs_ub))};
  Ref v = broadcast(x, length(index));
  return {v, v};
}

}  // namespace zz::engine::linear

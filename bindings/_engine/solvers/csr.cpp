// The compressed-sparse-row form of a constraint batch: scipy's
// coo_array(...).tocsr() through the module's scipy, or the same arrays built
// in one pass when scipy's own class would be called on canonical input.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "_engine/linear/internal.h"
#include "_engine/solvers/solvers.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::solvers {

using linear::canon;
using linear::new_array;

namespace {

StaticRef g_scipy_coo_array;  // scipy's class, for the identity test
bool g_no_private_coo = false;

// Sorts entries b..e-1 by column, stably, in place. Rows are short or nearly
// in order (an aggregate's row: its output column, then the inputs in
// ascending order), where insertion sort costs a few moves per entry; it
// gives up (false) after a budget of moves, leaving a valid, stably
// partly sorted row for a general sort to finish.
bool insertion_sort(int32_t* ix, double* vx, int32_t b, int32_t e) {
  long budget = 8L * (e - b) + 64;
  for (int32_t k = b + 1; k < e; ++k) {
    const int32_t col = ix[k];
    const double val = vx[k];
    int32_t j = k;
    for (; j > b && ix[j - 1] > col; --j) ix[j] = ix[j - 1], vx[j] = vx[j - 1];
    ix[j] = col, vx[j] = val;
    budget -= k - j;
    if (budget < 0) return false;
  }
  return true;
}

}  // namespace

Ref coo_array_now() { return global_attr("scipy", {"sparse", "coo_array"}); }

bool is_scipy_coo_array(PyObject* cls) {
  if (g_no_private_coo) return false;
  if (!g_scipy_coo_array) {
    // scipy's defining module; should a scipy release move it, the literal
    // form serves every call. An interrupt while importing it is no answer:
    // it reaches the caller and the next call looks again.
    Ref from = tuple({str("coo_array").get()});
    Ref mod(PyImport_ImportModuleLevel("scipy.sparse._coo", nullptr, nullptr, from.get(), 0));
    Ref cls = mod ? Ref(PyObject_GetAttrString(mod.get(), "coo_array")) : Ref();
    if (!cls) {
      clear_refusal();
      g_no_private_coo = true;
      return false;
    }
    g_scipy_coo_array.set(std::move(cls));
  }
  return cls == g_scipy_coo_array.get();
}

bool csr_fast(PyObject* coefs, PyObject* rows, PyObject* cols, Py_ssize_t nrows, Py_ssize_t ncols,
              CsrArrays& out) {
  PyArrayObject* v = canon(coefs, NPY_FLOAT64);
  PyArrayObject* r = canon(rows, NPY_INT64);
  PyArrayObject* c = canon(cols, NPY_INT64);
  if (!v || !r || !c) return false;
  const Py_ssize_t n = PyArray_DIM(v, 0);
  // scipy's index arrays are int32 only while shape and entry count fit.
  constexpr Py_ssize_t kMax = INT32_MAX;
  if (PyArray_DIM(r, 0) != n || PyArray_DIM(c, 0) != n || nrows < 0 || ncols < 0 || nrows > kMax ||
      ncols > kMax || n > kMax)
    return false;
  const int64_t* rp = static_cast<const int64_t*>(PyArray_DATA(r));
  const int64_t* cp = static_cast<const int64_t*>(PyArray_DATA(c));
  const double* vp = static_cast<const double*>(PyArray_DATA(v));

  // Counting by row keeps each row's entries in batch order, as scipy's
  // conversion does; out-of-range numbers are scipy's to report.
  std::vector<int32_t> start(static_cast<size_t>(nrows) + 1, 0);
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (rp[i] < 0 || rp[i] >= nrows || cp[i] < 0 || cp[i] >= ncols) return false;
    ++start[static_cast<size_t>(rp[i]) + 1];
  }
  for (Py_ssize_t i = 0; i < nrows; ++i) start[i + 1] += start[i];
  Ref indices = new_array(n, NPY_INT32);
  Ref values = new_array(n, NPY_FLOAT64);
  int32_t* ix = linear::data<int32_t>(indices);
  double* vx = linear::data<double>(values);
  {
    std::vector<int32_t> next(start.begin(), start.end() - 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
      const int32_t at = next[static_cast<size_t>(rp[i])]++;
      ix[at] = static_cast<int32_t>(cp[i]);
      vx[at] = vp[i];
    }
  }

  // Order each row by column and sum entries at the same place. Two
  // duplicates add up to the same value in either order; with three or more,
  // or NaN among them, the sum could depend on the order in which scipy's
  // (unstable) sort leaves them, so those batches go to scipy.
  std::vector<std::pair<int32_t, double>> tmp;
  int32_t w = 0;
  Ref indptr = new_array(nrows + 1, NPY_INT32);
  int32_t* ip = linear::data<int32_t>(indptr);
  ip[0] = 0;
  for (Py_ssize_t row = 0; row < nrows; ++row) {
    const int32_t b = start[row], e = start[row + 1];
    bool sorted = true;
    for (int32_t k = b + 1; k < e && sorted; ++k) sorted = ix[k - 1] < ix[k];
    if (!sorted && !insertion_sort(ix, vx, b, e)) {
      tmp.clear();
      for (int32_t k = b; k < e; ++k) tmp.emplace_back(ix[k], vx[k]);
      std::stable_sort(tmp.begin(), tmp.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (int32_t k = b; k < e; ++k) ix[k] = tmp[k - b].first, vx[k] = tmp[k - b].second;
    }
    for (int32_t k = b; k < e;) {
      double sum = vx[k];
      const int32_t col = ix[k];
      int32_t run = 1;
      while (k + run < e && ix[k + run] == col) {
        if (run == 2 || std::isnan(sum) || std::isnan(vx[k + run])) return false;
        sum += vx[k + run];
        ++run;
      }
      ix[w] = col;
      vx[w] = sum;
      ++w;
      k += run;
    }
    ip[row + 1] = w;
  }
  if (w != n) {
    // Duplicates were summed: the arrays hold exactly the remaining entries.
    Ref shorter_ix = new_array(w, NPY_INT32), shorter_vx = new_array(w, NPY_FLOAT64);
    std::copy(ix, ix + w, linear::data<int32_t>(shorter_ix));
    std::copy(vx, vx + w, linear::data<double>(shorter_vx));
    indices = std::move(shorter_ix);
    values = std::move(shorter_vx);
  }
  out.starts = check(PySequence_GetSlice(indptr.get(), 0, nrows));
  out.indptr = std::move(indptr);
  out.indices = std::move(indices);
  out.data = std::move(values);
  return true;
}

Ref csr_literal(PyObject* coo_array, PyObject* coefs, PyObject* rows, PyObject* cols, PyObject* nrows,
                PyObject* ncols) {
  Ref coords = tuple({rows, cols});
  Ref arg = tuple({coefs, coords.get()});
  Ref shape = tuple({nrows, ncols});
  Ref coo = call(coo_array, arg, kw("shape", shape));
  return call_method(coo.get(), "tocsr");
}

}  // namespace zz::engine::solvers

// Shared by the files of linear/: numpy access, canonical-array tests and
// the field positions of the model piece records.
#pragma once

#include <cfenv>
#include <vector>

#include "_engine/engine.h"
#include "_engine/linear/linear.h"
#include "common/call.h"
#include "common/function.h"
#include "common/loader.h"
#include "common/numpy.h"
#include "common/record.h"

namespace zz::engine::linear {

// Field positions, in declaration order.
namespace f {
enum VariableSeries { vs_cols, vs_lb, vs_ub, vs_is_integer, vs_index };
enum ConstraintSeries { cs_cols, cs_rows, cs_coefs, cs_rhs };
enum ConstraintTerm { ct_coef, ct_factor };
enum GroupTerm { gt_coef, gt_variables, gt_allocation };
enum GroupedValues { gv_values, gv_allocation };
enum Groups { g_variables, g_allocation, g_index };
enum FunctionBlock { fb_output, fb_auxiliaries, fb_equalities, fb_inequalities };
enum Slots { s_w, s_n_per_group, s_slot_to_group, s_thresholds, s_is_highest };
}  // namespace f

inline PyObject* fld(PyObject* rec, int i) {
  PyObject* v = record::field(rec, static_cast<size_t>(i));
  if (!v) {
    PyErr_SetString(PyExc_AttributeError, "record field is not set");
    throw PyError{};
  }
  return v;
}

// An exact ndarray, 1-D, of `typenum`, native byte order, aligned and
// contiguous: what the single-pass builders read directly.
inline PyArrayObject* canon(PyObject* o, int typenum) {
  if (!PyArray_CheckExact(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 1 || PyArray_TYPE(a) != typenum || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a))
    return nullptr;
  return a;
}
inline PyArrayObject* canon(PyObject* o, int typenum, Py_ssize_t n) {
  PyArrayObject* a = canon(o, typenum);
  return a && PyArray_DIM(a, 0) == n ? a : nullptr;
}
inline Py_ssize_t len1(PyArrayObject* a) { return PyArray_DIM(a, 0); }
template <class T>
inline T* data(PyArrayObject* a) {
  return static_cast<T*>(PyArray_DATA(a));
}
template <class T>
inline T* data(const Ref& a) {
  return static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}

// A new 1-D array of `typenum`.
Ref new_array(Py_ssize_t n, int typenum);

// The four arrays of a new batch (int64 cols and rows of nnz entries,
// float64 coefs, float64 rhs of nrows), as views of one allocation: one
// block instead of four lets the allocator keep reusing its pages between
// batches instead of returning them and faulting them in again.
struct BatchArrays {
  Ref cols, rows, coefs, rhs;
  int64_t* c;
  int64_t* r;
  double* v;
  double* b;
};
BatchArrays new_batch_arrays(Py_ssize_t nnz, Py_ssize_t nrows);

// A per-row value: one number for all rows, or a float64 array.
struct Vals {
  const double* p = nullptr;
  double s = 0.0;
  double operator[](Py_ssize_t i) const { return p ? p[i] : s; }
};

// A per-row value that the fast paths can read: a number or a canonical
// float64 array of n elements (a series is converted by broadcast first).
// False when x needs the literal numpy form; `keep` holds what `out` points
// into.
bool fast_vals(PyObject* x, Py_ssize_t n, Vals& out, std::vector<Ref>& keep);

// True (and the value in `out`) when x is an int or float (subclasses
// included), which broadcast() turns into a constant row.
bool number_value(PyObject* x, double& out);

bool is_series(PyObject* x);
Py_ssize_t length(PyObject* x);  // len(x), throws

// numpy's NaN-propagating elementwise maximum and minimum; of two equal
// values (0.0 and -0.0) numpy returns the second.
inline double np_max(double a, double b) { return (a > b || a != a) ? a : b; }
inline double np_min(double a, double b) { return (a < b || a != a) ? a : b; }
// Branch-free forms for terms that are summed from +0.0 (which absorbs the
// sign of a zero maximum) in passes guarded by FpGuard (a NaN sets the
// invalid flag and sends the pass to numpy).
inline double sum_max(double a, double b) { return a > b ? a : b; }
inline double sum_min(double a, double b) { return a < b ? a : b; }

// Floating-point flags of a fast pass: numpy warns (or raises, per its
// error state) where an operation sets invalid, overflow or divide-by-zero,
// so a pass that set any of them is redone through numpy.
struct FpGuard {
  FpGuard() { std::feclearexcept(FE_ALL_EXCEPT); }
  bool clean() const { return std::fetestexcept(FE_INVALID | FE_OVERFLOW | FE_DIVBYZERO) == 0; }
};

// min and max of n > 0 int64 values, in one vectorised pass.
void min_max(const int64_t* p, Py_ssize_t n, int64_t& lo, int64_t& hi);
// Every a[i] and b[i] finite; every a[i] <= b[i] (no NaN among them).
bool all_finite(const double* a, const double* b, Py_ssize_t n);
bool all_at_most(const double* a, const double* b, Py_ssize_t n);

// seen[ids[i]] = 1 for every i (ids already known to index seen); the
// number of marked places; p[0..n) = v.
void mark(const int64_t* ids, Py_ssize_t n, unsigned char* seen);
Py_ssize_t count_marked(const unsigned char* seen, Py_ssize_t n);
void fill_with(double* p, Py_ssize_t n, double v);

// Builders of the four-array batches: fast construction through the class.
Ref make_batch(PyObject* cls, PyObject* cols, PyObject* rows, PyObject* coefs, PyObject* rhs);
// True when `cls` runs the batch checks installed by this module (its
// __post_init__ was not replaced).
bool own_batch_checks(PyObject* cls);
// For arrays that pass the batch checks by construction (the relation and
// gated fast passes): the checks are skipped unless __post_init__ was replaced.
Ref make_valid_batch(PyObject* cls, PyObject* cols, PyObject* rows, PyObject* coefs, PyObject* rhs);

// Throwing shorthands over the interpreter's operators.
Ref mul(PyObject* a, PyObject* b);
Ref sub(PyObject* a, PyObject* b);
Ref add(PyObject* a, PyObject* b);
Ref pyfloat(double v);
Ref pyint(long long v);

// An argument that must be an instance of a record class (C++ callers
// included): the parser's TypeError otherwise.
inline PyObject* require(PyObject* x, const StaticRef& type, const char* name) {
  auto* t = reinterpret_cast<PyTypeObject*>(type.get());
  if (t && PyObject_TypeCheck(x, t)) return x;
  raise_incorrect_type(name, t ? t->tp_name : "?", x);
  throw PyError{};
}

// group_count(allocation), group_min(lb, allocation) and
// group_max(ub, allocation) in one pass, when all three would take their
// fast paths; false otherwise (nothing has happened then).
struct GroupStats {
  Ref count, lb_min, ub_max;
};
bool group_stats_fast(PyObject* allocation, PyObject* lb, PyObject* ub, GroupStats& out);

// Groups.variables, which the record does not check: a TypeError unless it
// is a VariableSeries.
PyObject* groups_variables(PyObject* groups);

// One block of rows for joined_fast: the relation of y and terms (a list)
// with rhs and sign, gated by delta/active when delta is not NULL.
struct RelationSpec {
  PyObject* y;
  PyObject* terms;
  PyObject* rhs;
  double sign;
  PyObject* delta = nullptr;
  PyObject* active = nullptr;
};
// cls.concatenate of the blocks, built in one pass when every block is on
// the fast path and the batch checks are the class's own; otherwise an
// empty Ref (no exception), and the caller builds the blocks one by one.
Ref joined_fast(PyObject* cls, const std::vector<RelationSpec>& specs);

}  // namespace zz::engine::linear

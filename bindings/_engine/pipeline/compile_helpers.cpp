#include "_engine/pipeline/compile_helpers.h"

#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "_engine/engine.h"
#include "_engine/internals.h"
#include "_engine/linear/internal.h"
#include "_engine/linear/linear.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/pipeline/record_support.h"
#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/module.h"
#include "common/record.h"

namespace zz::engine::pipeline {

using linear::canon;
using linear::data;
using linear::len1;
using linear::new_array;

namespace {

// The timeline itself, or NULL when it is of a subclass whose overrides
// must apply.
timeline::TimelineObject* own_timeline(PyObject* timeline) {
  auto* t = reinterpret_cast<timeline::TimelineObject*>(timeline);
  return timeline::overridable(t) ? nullptr : t;
}

// ---- period groups ----------------------------------------------------------

// For every group number g (0..G-1) the smallest position that carries it:
// numpy's unique(allocation, return_index=True)[1].
Ref first_positions(PyObject* allocation) {
  if (PyArrayObject* a = canon(allocation, NPY_INT64)) {
    const Py_ssize_t n = len1(a);
    const int64_t* p = data<int64_t>(a);
    std::vector<int64_t> first;
    bool dense = true;
    for (Py_ssize_t i = 0; i < n && dense; ++i) {
      dense = p[i] >= 0 && p[i] < n;
      if (!dense) break;
      const auto g = static_cast<size_t>(p[i]);
      if (g >= first.size()) first.resize(g + 1, -1);
      if (first[g] < 0) first[g] = i;
    }
    for (int64_t f : first) dense = dense && f >= 0;
    if (dense) return timeline::int64_array(first);
  }
  Ref unique = call(np("unique"), allocation, kw("return_index", Py_True));
  return check(PySequence_GetItem(unique.get(), 1));
}

// ---- canonical arrays and scalars -------------------------------------------

// A 2-D exact ndarray of `typenum`, native, aligned, C-contiguous, with at
// least one column (numpy decides about rows without columns).
PyArrayObject* canon2(PyObject* o, int typenum) {
  if (!PyArray_CheckExact(o)) return nullptr;
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  if (PyArray_NDIM(a) != 2 || PyArray_TYPE(a) != typenum || !PyArray_ISNOTSWAPPED(a) ||
      !PyArray_IS_C_CONTIGUOUS(a) || !PyArray_ISALIGNED(a) || PyArray_DIM(a, 1) < 1)
    return nullptr;
  return a;
}

// A plain number that numpy takes as a weak scalar and converts to float64
// the same way: a float, or an int (bool included) within int64.
bool scalar_value(PyObject* x, double& out) {
  if (PyFloat_Check(x)) {
    out = PyFloat_AS_DOUBLE(x);
    return true;
  }
  if (!PyLong_Check(x)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
  if (v == -1 && PyErr_Occurred()) throw PyError{};
  if (overflow) return false;
  out = static_cast<double>(v);
  return true;
}

// An operand of an elementwise operation: a canonical float64 array or a
// scalar.
struct Operand {
  const double* p = nullptr;
  double s = 0.0;
  Py_ssize_t n = -1;  // -1 for a scalar
};

bool operand(PyObject* x, Operand& out) {
  if (PyArrayObject* a = canon(x, NPY_FLOAT64)) {
    out = Operand{data<double>(a), 0.0, len1(a)};
    return true;
  }
  return scalar_value(x, out.s);
}

// The common length of the operands (at least one an array), or -1 when they
// are all scalars or disagree (numpy then decides).
Py_ssize_t common_length(std::initializer_list<const Operand*> ops) {
  Py_ssize_t n = -1;
  for (const Operand* o : ops) {
    if (o->n < 0) continue;
    if (n >= 0 && o->n != n) return -1;
    n = o->n;
  }
  return n;
}

// Calls f(i, x_i, y_i) for start <= i < n with the operands' element
// accessors chosen once, so each loop body is straight-line code.
template <class F>
void elementwise(const Operand& a, const Operand& b, Py_ssize_t n, F f, Py_ssize_t start = 0) {
  auto at = [](const double* p) { return [p](Py_ssize_t i) { return p[i]; }; };
  auto fixed = [](double v) { return [v](Py_ssize_t) { return v; }; };
  if (a.p && b.p) {
    auto x = at(a.p), y = at(b.p);
    for (Py_ssize_t i = start; i < n; ++i) f(i, x(i), y(i));
  } else if (a.p) {
    auto x = at(a.p), y = fixed(b.s);
    for (Py_ssize_t i = start; i < n; ++i) f(i, x(i), y(i));
  } else if (b.p) {
    auto x = fixed(a.s), y = at(b.p);
    for (Py_ssize_t i = start; i < n; ++i) f(i, x(i), y(i));
  } else {
    auto x = fixed(a.s), y = fixed(b.s);
    for (Py_ssize_t i = start; i < n; ++i) f(i, x(i), y(i));
  }
}

// numpy's elementwise maximum (minimum) of two values: NaN in either gives
// NaN (the first when both are); of equal values (0.0 and -0.0) the second.
// The comparison picks, then a NaN first operand overrides.
template <bool IsMax>
double pick(double u, double v) {
  const double m = (IsMax ? u > v : u < v) ? u : v;
  return u != u ? u : m;
}

template <bool IsMax>
void pairwise_loop(const Operand& x, const Operand& y, Py_ssize_t n, double* o) {
  Py_ssize_t start = 0;
#if defined(__SSE2__)
  // Two lanes at a time: maxpd/minpd give exactly `u > v ? u : v` per lane.
  if (x.p && y.p) {
    for (; start + 2 <= n; start += 2) {
      const __m128d u = _mm_loadu_pd(x.p + start), v = _mm_loadu_pd(y.p + start);
      const __m128d m = IsMax ? _mm_max_pd(u, v) : _mm_min_pd(u, v);
      const __m128d nan = _mm_cmpunord_pd(u, u);
      _mm_storeu_pd(o + start, _mm_or_pd(_mm_and_pd(nan, u), _mm_andnot_pd(nan, m)));
    }
  }
#endif
  elementwise(x, y, n, [o](Py_ssize_t i, double u, double v) { o[i] = pick<IsMax>(u, v); }, start);
}

Ref pairwise(PyObject* a, PyObject* b, bool is_max) {
  Operand x, y;
  Py_ssize_t n;
  if (operand(a, x) && operand(b, y) && (n = common_length({&x, &y})) >= 0) {
    Ref out = new_array(n, NPY_FLOAT64);
    double* o = data<double>(out);
    if (is_max)
      pairwise_loop<true>(x, y, n, o);
    else
      pairwise_loop<false>(x, y, n, o);
    return out;
  }
  Ref r = call(np(is_max ? "maximum" : "minimum"), a, b);
  return linear::to_float64(r.get());
}

// One value per row of a canonical 2-D array: f(row, columns).
template <class In, class Out, class F>
Ref per_row(PyArrayObject* a, int typenum, F f) {
  const Py_ssize_t rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  const In* p = data<In>(a);
  Ref out = new_array(rows, typenum);
  Out* o = data<Out>(out);
  for (Py_ssize_t r = 0; r < rows; ++r) o[r] = f(p + r * cols, cols);
  return out;
}

// m.<method>(axis=1) converted to the result type.
Ref row_literal(PyObject* m, const char* method, Ref (*convert)(PyObject*)) {
  Ref one = integer(1);
  Ref r = call_method(m, method, kw("axis", one));
  return convert(r.get());
}

// The largest (smallest) element of every row, or an empty Ref when a row
// holds NaN or its extreme is a zero of both signs: numpy's vectorised
// reductions choose among those in an order of their own.
Ref row_extreme_fast(PyObject* x, bool is_max) {
  PyArrayObject* a = canon2(x, NPY_FLOAT64);
  if (!a) return Ref();
  const Py_ssize_t rows = PyArray_DIM(a, 0), cols = PyArray_DIM(a, 1);
  const double* p = data<double>(a);
  Ref out = new_array(rows, NPY_FLOAT64);
  double* o = data<double>(out);
  for (Py_ssize_t r = 0; r < rows; ++r) {
    const double* row = p + r * cols;
    double acc = row[0];
    bool nan = false;
    for (Py_ssize_t c = 1; c < cols; ++c) {
      const double v = row[c];
      nan = nan || v != v;
      acc = (is_max ? v > acc : v < acc) ? v : acc;
    }
    if (nan || acc != acc) return Ref();
    if (acc == 0.0) {
      bool pos = false, neg = false;
      for (Py_ssize_t c = 0; c < cols; ++c)
        if (row[c] == 0.0) (std::signbit(row[c]) ? neg : pos) = true;
      if (pos && neg) return Ref();
    }
    o[r] = acc;
  }
  return out;
}

}  // namespace

Ref calculate_groups(PyObject* timeline, PyObject* input, PyObject* resolution) {
  if (!timeline::is_timeline(timeline)) {
    raise_incorrect_type("timeline", timeline::timeline_type()->tp_name, timeline);
    throw PyError{};
  }
  linear::require(input, types::VariableSeries, "input");
  PyObject* index = linear::fld(input, linear::f::vs_index);
  Ref allocation;
  if (!own_timeline(timeline)) {
    // A subclass's own grouping applies; the class's grouping numbers its
    // groups chronologically as period_numbers does.
    Ref grouped = call_method(timeline, "group_index", index, resolution);
    Ref numbers = call_method(grouped.get(), "ngroup");
    allocation = linear::to_int64(numbers.get());
  } else {
    allocation = timeline::period_numbers(timeline, index, resolution);
  }
  Ref first = first_positions(allocation.get());
  Ref first_index = check(PyObject_GetItem(index, first.get()));
  return record::make(types::Groups.get(), {input, allocation.get(), first_index.get()});
}

Ref at_period_starts(PyObject* timeline, PyObject* groups, PyObject* resolution) {
  PyObject* first = linear::fld(groups, linear::f::g_index);
  Ref starts = period_starts(timeline, resolution);
  if (same_labels(first, starts.get())) return Ref::borrow(groups);
  // The period of each first element: the latest start at or before it.
  Ref after = call_method(starts.get(), "searchsorted", first, kw("side", str("right")));
  Ref one = integer(1);
  Ref pos = check(PyNumber_Subtract(after.get(), one.get()));
  Ref lowest = call(np("min"), pos, kw("initial", integer(0).get()));
  // An element before the first start is no step of the window (a timeline
  // subclass may answer so): its own label is kept.
  if (compare(lowest.get(), integer(0).get(), Py_LT)) return Ref::borrow(groups);
  Ref labels = check(PyObject_GetItem(starts.get(), pos.get()));
  return record::make(types::Groups.get(), {linear::fld(groups, linear::f::g_variables),
                                            linear::fld(groups, linear::f::g_allocation), labels.get()});
}

Ref output_is_sum_per_group(PyObject* output, PyObject* input, PyObject* allocation, PyObject* coef,
                            PyObject* rhs) {
  Ref one = floating(1.0);
  if (!coef) coef = one.get();
  Ref neg_coef;
  if (PyArrayObject* c = canon(coef, NPY_FLOAT64)) {
    neg_coef = new_array(len1(c), NPY_FLOAT64);
    const double* s = data<double>(c);
    double* o = data<double>(neg_coef);
    for (Py_ssize_t i = 0; i < len1(c); ++i) o[i] = -s[i];
  } else {
    neg_coef = check(PyNumber_Negative(coef));
  }
  const Py_ssize_t n = linear::length(linear::fld(output, linear::f::vs_cols));
  Ref groups = new_array(n, NPY_INT64);
  int64_t* g = data<int64_t>(groups);
  for (Py_ssize_t i = 0; i < n; ++i) g[i] = i;
  Ref own = tuple({one.get(), output, groups.get()});
  Ref tied = tuple({neg_coef.get(), input, allocation});
  Ref terms = list({own.get(), tied.get()});
  return linear::sum_per_group(terms.get(), rhs);
}

Ref pairwise_max(PyObject* a, PyObject* b) { return pairwise(a, b, true); }
Ref pairwise_min(PyObject* a, PyObject* b) { return pairwise(a, b, false); }

Ref row_any(PyObject* m) {
  if (PyArrayObject* a = canon2(m, NPY_BOOL))
    return per_row<npy_bool, npy_bool>(a, NPY_BOOL, [](const npy_bool* row, Py_ssize_t cols) {
      npy_bool any = 0;
      for (Py_ssize_t c = 0; c < cols; ++c) any |= row[c] != 0;
      return any;
    });
  return row_literal(m, "any", linear::to_bool);
}

Ref row_argmax(PyObject* m) {
  if (PyArrayObject* a = canon2(m, NPY_BOOL))
    return per_row<npy_bool, int64_t>(a, NPY_INT64, [](const npy_bool* row, Py_ssize_t cols) {
      // From the last column back, so the first true one is kept; no branch
      // on the (unpredictable) elements.
      int64_t first = 0;
      for (Py_ssize_t c = cols - 1; c >= 0; --c) first = row[c] ? c : first;
      return first;
    });
  // The first largest; a NaN counts as larger than every number.
  if (PyArrayObject* a = canon2(m, NPY_FLOAT64))
    return per_row<double, int64_t>(a, NPY_INT64, [](const double* row, Py_ssize_t cols) {
      Py_ssize_t best = 0;
      for (Py_ssize_t c = 0; c < cols && row[best] == row[best]; ++c)
        if (row[c] != row[c] || row[c] > row[best]) best = c;
      return static_cast<int64_t>(best);
    });
  return row_literal(m, "argmax", linear::to_int64);
}

Ref row_max(PyObject* x) {
  if (Ref r = row_extreme_fast(x, true)) return r;
  return row_literal(x, "max", linear::to_float64);
}

Ref row_min(PyObject* x) {
  if (Ref r = row_extreme_fast(x, false)) return r;
  return row_literal(x, "min", linear::to_float64);
}

Ref row_sum(PyObject* m) {
  if (PyArrayObject* a = canon2(m, NPY_BOOL))
    return per_row<npy_bool, int64_t>(a, NPY_INT64, [](const npy_bool* row, Py_ssize_t cols) {
      int64_t count = 0;
      for (Py_ssize_t c = 0; c < cols; ++c) count += row[c] != 0;
      return count;
    });
  return row_literal(m, "sum", linear::to_int64);
}

Ref where(PyObject* condition, PyObject* a, PyObject* b) {
  Operand x, y;
  PyArrayObject* c = canon(condition, NPY_BOOL);
  if (c && operand(a, x) && operand(b, y)) {
    const Py_ssize_t n = len1(c);
    const Py_ssize_t m = common_length({&x, &y});
    if ((x.n < 0 && y.n < 0) || m == n) {
      const npy_bool* p = data<npy_bool>(c);
      Ref out = new_array(n, NPY_FLOAT64);
      double* o = data<double>(out);
      elementwise(x, y, n, [o, p](Py_ssize_t i, double u, double v) { o[i] = p[i] ? u : v; });
      return out;
    }
  }
  Ref r = call(np("where"), condition, a, b);
  return linear::to_float64(r.get());
}

Ref gather(PyObject* x, PyObject* indexer, PyObject* index) {
  if (linear::is_variable_series(x)) return linear::gather(x, indexer, index);
  if (linear::is_series(x) || PyArray_Check(x)) return check(PyObject_GetItem(x, indexer));
  return Ref::borrow(x);
}

bool same_labels(PyObject* labels, PyObject* other) {
  if (labels == other) return true;
  Ref same = call_method(labels, "equals", other);
  const int t = PyObject_IsTrue(same.get());
  check_status(t);
  return t != 0;
}

Ref variable_at_labels(PyObject* vs, PyObject* labels, PyObject* stand_in) {
  PyObject* own = linear::fld(vs, linear::f::vs_index);
  if (same_labels(own, labels)) return Ref::borrow(vs);
  Ref rows = call_method(own, "get_indexer", labels);
  Ref zero = integer(0);
  Ref held = check(PyObject_RichCompare(rows.get(), zero.get(), Py_GE));
  Ref all_held = call_method(held.get(), "all");
  const int all = PyObject_IsTrue(all_held.get());
  check_status(all);
  if (all) return linear::gather(vs, rows.get(), labels);
  if (linear::length(own) == 0) return Ref::borrow(stand_in);
  Ref clipped = call(np("maximum"), rows.get(), zero.get());
  Ref taken = linear::gather(vs, clipped.get(), labels);
  Ref fields[4];
  for (int f : {linear::f::vs_cols, linear::f::vs_lb, linear::f::vs_ub, linear::f::vs_is_integer})
    fields[f] = call(np("where"), held.get(), linear::fld(taken.get(), f), linear::fld(stand_in, f));
  return record::make(types::VariableSeries.get(),
                      {fields[0].get(), fields[1].get(), fields[2].get(), fields[3].get(), labels});
}

Ref take_per_group(PyObject* values, PyObject* allocation) {
  PyArrayObject* a = canon(allocation, NPY_INT64);
  PyArrayObject* v = a ? canon(values, NPY_FLOAT64) : nullptr;
  if (v) {
    const Py_ssize_t n = len1(a), groups = len1(v);
    const int64_t* p = data<int64_t>(a);
    const double* pv = data<double>(v);
    Ref out = new_array(n, NPY_FLOAT64);
    double* o = data<double>(out);
    bool in_range = true;
    for (Py_ssize_t i = 0; i < n && in_range; ++i) {
      in_range = p[i] >= 0 && p[i] < groups;
      o[i] = in_range ? pv[p[i]] : 0.0;
    }
    if (in_range) return out;
  }
  return check(PyObject_GetItem(values, allocation));
}

void require_variable_input(PyObject* input) {
  if (!linear::is_variable_series(input) && !check_assertion(false, "no variable operand")) throw PyError{};
}

Ref function_block(PyObject* output, PyObject* auxiliaries, PyObject* equalities, PyObject* inequalities) {
  return record::make(types::FunctionBlock.get(), {output, auxiliaries, equalities, inequalities});
}

bool exact_record(PyObject* self, const char* cls) {
  return reinterpret_cast<PyObject*>(Py_TYPE(self)) == global(cls);
}

long long column_after(long long start, long long n) {
  long long out;
  if (__builtin_add_overflow(start, n, &out)) {
    PyErr_SetString(PyExc_OverflowError, "column number out of the int64 range");
    throw PyError{};
  }
  return out;
}

Ref timeline_group_by(PyObject* timeline, PyObject* series, PyObject* resolution, PyObject* agg_func) {
  if (auto* t = own_timeline(timeline)) return timeline::group_by(t, series, resolution, agg_func);
  return call_method(timeline, "group_by", series, resolution, kw("agg_func", agg_func));
}

namespace {

// Whether the condition holds at the one step of a cut period's probe
// (timeline::cut_period_probe), read as the timeline reads it: through the
// probe's own methods when it is of a subclass. Empty when such a method
// gives no entry.
std::optional<bool> holds_at_probe(PyObject* probe, PyObject* condition) {
  auto* p = reinterpret_cast<timeline::TimelineObject*>(probe);
  Ref mask = own_timeline(probe)
                 ? timeline::match_time_condition(p, condition, nullptr)
                 : call_method(probe, "get_condition_mask", timeline::table_index(p), condition);
  Ref values = linear::to_bool(mask.get());
  if (!PyArray_Check(values.get()) || PyArray_SIZE(reinterpret_cast<PyArrayObject*>(values.get())) < 1)
    return std::nullopt;
  return *static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get()))) != 0;
}

// The positions of `labels` that hold the timeline's first step.
std::vector<Py_ssize_t> first_step_entries(timeline::TimelineObject* t, PyObject* labels) {
  std::vector<Py_ssize_t> out;
  std::vector<int64_t> rows;
  if (timeline::rows_of(t, labels, rows)) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i] == 0) out.push_back(static_cast<Py_ssize_t>(i));
    return out;
  }
  Ref first = check(PySequence_GetItem(timeline::table_index(t).get(), 0));
  Ref same = check(PyObject_RichCompare(labels, first.get(), Py_EQ));
  Ref at = call(np("flatnonzero"), same);
  Ref positions = call_method(at.get(), "tolist");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions.get()); ++i) {
    const Py_ssize_t k = PyLong_AsSsize_t(PyList_GET_ITEM(positions.get(), i));
    if (k == -1 && PyErr_Occurred()) throw PyError{};
    out.push_back(k);
  }
  return out;
}

// The condition's mask at the labels of a series of `resolution`
// (`operand` is the series itself for build_condition_mask, its index for
// get_condition_mask), from the timeline (through the instance when it is of
// a subclass), with the period the window cuts seen at its own start: a
// window from 10:30 labels the hour from 10:00 with 10:30, and a condition on
// that hour reads 10:00, as a longer window would, so the bill does not
// depend on where the window starts. The entry keeps its label. A mask of
// another length than the labels is left as it is (the caller's use of it
// fails as before). The highest or lowest values of each period are no
// reading of the calendar: their masks stay as they are.
Ref condition_mask(PyObject* timeline, PyObject* operand, bool is_series, PyObject* condition,
                   PyObject* resolution) {
  auto* t = own_timeline(timeline);
  const char* method = is_series ? "build_condition_mask" : "get_condition_mask";
  Ref mask = !t          ? call_method(timeline, method, operand, condition)
             : is_series ? timeline::build_condition_mask(t, operand, condition)
                         : timeline::get_condition_mask(t, operand, condition);
  if (is_instance(condition, "HighestCondition") || is_instance(condition, "LowestCondition")) return mask;
  auto* own = reinterpret_cast<timeline::TimelineObject*>(timeline);
  Ref probe = timeline::cut_period_probe(own, resolution);
  if (probe.get() == Py_None) return mask;
  Ref labels = is_series ? attr(operand, names::index) : Ref::borrow(operand);
  const std::vector<Py_ssize_t> at = first_step_entries(own, labels.get());
  if (at.empty()) return mask;
  const std::optional<bool> holds = holds_at_probe(probe.get(), condition);
  if (!holds) return mask;
  Ref values = linear::to_bool(mask.get());
  const Py_ssize_t n = PyObject_Length(labels.get());
  if (n < 0) throw PyError{};
  auto* a = reinterpret_cast<PyArrayObject*>(values.get());
  if (!PyArray_Check(values.get()) || PyArray_NDIM(a) != 1 || PyArray_DIM(a, 0) != n) return mask;
  auto entry = [](PyArrayObject* arr, Py_ssize_t i) {
    return static_cast<npy_bool*>(PyArray_GETPTR1(arr, i));
  };
  if (std::all_of(at.begin(), at.end(), [&](Py_ssize_t i) { return (*entry(a, i) != 0) == *holds; }))
    return mask;
  // A copy: the mask may be one a subclass keeps.
  Ref out = check(PyArray_NewCopy(a, NPY_CORDER));
  for (Py_ssize_t i : at) *entry(reinterpret_cast<PyArrayObject*>(out.get()), i) = *holds;
  return out;
}

}  // namespace

Ref timeline_build_condition_mask(PyObject* timeline, PyObject* series, PyObject* condition,
                                  PyObject* resolution) {
  return condition_mask(timeline, series, true, condition, resolution);
}

Ref timeline_get_condition_mask(PyObject* timeline, PyObject* index, PyObject* condition,
                                PyObject* resolution) {
  return condition_mask(timeline, index, false, condition, resolution);
}

// ---- internals for tests and benchmarks ----------------------------------------
namespace {

PyObject* i_calculate_groups(Args& a) {
  auto [timeline, input, resolution] = a.unpack<3>();
  return calculate_groups(timeline, input, resolution).release();
}
PyObject* i_output_is_sum_per_group(Args& a) {
  auto [output, input, allocation, coef, rhs] = a.unpack<5>();
  return output_is_sum_per_group(output, input, allocation, coef, rhs).release();
}
PyObject* i_pairwise_max(Args& a) {
  auto [x, y] = a.unpack<2>();
  return pairwise_max(x, y).release();
}
PyObject* i_pairwise_min(Args& a) {
  auto [x, y] = a.unpack<2>();
  return pairwise_min(x, y).release();
}
// One row reduction of a matrix `m`.
template <Ref (*Reduce)(PyObject*)>
PyObject* i_row(Args& a) {
  auto [m] = a.unpack<1>();
  return Reduce(m).release();
}
PyObject* i_where(Args& a) {
  auto [condition, x, y] = a.unpack<3>();
  return where(condition, x, y).release();
}
PyObject* i_gather(Args& a) {
  auto [x, indexer, index] = a.unpack<3>();
  return gather(x, indexer, index).release();
}

Param p(const char* name) { return Param{.name = name}; }
Param p_vs(const char* name) {
  return Param{
      .name = name, .annotation = "VariableSeries", .kind = Kind::Instance, .type = &types::VariableSeries};
}

FunctionSpec g_specs[] = {
    {.name = "calculate_groups",
     .impl = i_calculate_groups,
     .params = {Param{.name = "timeline",
                      .annotation = "Timeline",
                      .kind = Kind::Instance,
                      .type = &types::Timeline},
                p_vs("input"), p("resolution")},
     .returns = "Groups"},
    {.name = "output_is_sum_per_group",
     .impl = i_output_is_sum_per_group,
     .params = {p_vs("output"), p_vs("input"), p("allocation"), Param{.name = "coef", .default_expr = "1.0"},
                Param{.name = "rhs", .default_expr = "0.0"}},
     .returns = "EqualitySeries"},
    {.name = "pairwise_max", .impl = i_pairwise_max, .params = {p("a"), p("b")}, .returns = "Float64Array"},
    {.name = "pairwise_min", .impl = i_pairwise_min, .params = {p("a"), p("b")}, .returns = "Float64Array"},
    {.name = "row_any", .impl = i_row<row_any>, .params = {p("m")}, .returns = "BoolArray"},
    {.name = "row_argmax", .impl = i_row<row_argmax>, .params = {p("m")}, .returns = "Int64Array"},
    {.name = "row_max", .impl = i_row<row_max>, .params = {p("x")}, .returns = "Float64Array"},
    {.name = "row_min", .impl = i_row<row_min>, .params = {p("x")}, .returns = "Float64Array"},
    {.name = "row_sum", .impl = i_row<row_sum>, .params = {p("m")}, .returns = "Int64Array"},
    {.name = "where", .impl = i_where, .params = {p("condition"), p("a"), p("b")}, .returns = "Float64Array"},
    {.name = "gather", .impl = i_gather, .params = {p("x"), p("indexer"), p("index")}},
};

}  // namespace

}  // namespace zz::engine::pipeline

std::span<zz::FunctionSpec> zz::engine::compile_helper_internals() { return pipeline::g_specs; }

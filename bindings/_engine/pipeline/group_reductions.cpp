// Per-period reductions of a series (Aggregate's compute) from the timeline's
// own period numbers, without building the series library's grouping.
#include <cmath>
#include <limits>
#include <vector>

#include "_engine/engine.h"
#include "_engine/linear/internal.h"
#include "_engine/pipeline/pipeline.h"
#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::pipeline {
namespace {

// How the series library reduces the groups of a float64 series whose group
// numbers ascend. Its compiled kernels add each group with compensated
// summation and skip NaN; newer releases hand groups without NaN to numpy's
// ufunc.reduceat instead and keep the kernels for the rest.
enum class Kernel { Unknown, Compensated, Reduceat };

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The compiled kernels' sum of one group: compensated, NaN skipped, the
// compensation reset where an infinity made it NaN. `nobs` counts the numbers.
double compensated_sum(const double* v, Py_ssize_t n, Py_ssize_t& nobs) {
  double sum = 0.0, c = 0.0;
  nobs = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (std::isnan(x)) continue;
    ++nobs;
    const double y = x - c;
    const double t = sum + y;
    c = t - sum - y;
    if (std::isnan(c)) c = 0.0;
    sum = t;
  }
  return sum;
}

// The compiled kernels' largest (smallest) number of one group, starting
// from -inf (+inf) and replaced only by a strictly larger (smaller) number.
double kernel_extremum(const double* v, Py_ssize_t n, bool largest, Py_ssize_t& nobs) {
  double m = largest ? -INFINITY : INFINITY;
  nobs = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double x = v[i];
    if (std::isnan(x)) continue;
    ++nobs;
    if (largest ? x > m : x < m) m = x;
  }
  return m;
}

double kernel_reduce(Reduction how, const double* v, Py_ssize_t n) {
  Py_ssize_t nobs = 0;
  switch (how) {
    case Reduction::Sum: {
      const double s = compensated_sum(v, n, nobs);
      return nobs < 1 ? kNaN : s;  // min_count=1
    }
    case Reduction::Mean: {
      const double s = compensated_sum(v, n, nobs);
      return nobs == 0 ? kNaN : s / static_cast<double>(nobs);
    }
    case Reduction::Max:
    case Reduction::Min: {
      const double m = kernel_extremum(v, n, how == Reduction::Max, nobs);
      return nobs == 0 ? kNaN : m;
    }
  }
  return kNaN;
}

const char* ufunc_name(Reduction how) {
  switch (how) {
    case Reduction::Max:
      return "maximum";
    case Reduction::Min:
      return "minimum";
    default:
      return "add";
  }
}

// np.<ufunc>.reduceat(values, starts) (divided by the group sizes for a mean),
// as the series library calls it for groups without NaN.
Ref reduceat(Reduction how, PyObject* values, const std::vector<npy_intp>& starts, Py_ssize_t n) {
  const auto groups = static_cast<npy_intp>(starts.size());
  Ref at = check(PyArray_SimpleNew(1, const_cast<npy_intp*>(&groups), NPY_INTP));
  std::copy(starts.begin(), starts.end(), linear::data<npy_intp>(at));
  Ref ufunc = np(ufunc_name(how));
  Ref seg = call_method(ufunc.get(), "reduceat", values, at);
  PyArrayObject* s = linear::canon(seg.get(), NPY_FLOAT64, groups);
  if (!s) return Ref();
  if (how == Reduction::Mean) {
    double* p = linear::data<double>(s);
    for (npy_intp g = 0; g < groups; ++g) {
      const npy_intp end = g + 1 < groups ? starts[g + 1] : n;
      p[g] = p[g] / static_cast<double>(end - starts[g]);
    }
  }
  return seg;
}

// The series library's grouped reduction `how` of `values` in one group.
double library_reduce(Reduction how, PyObject* values) {
  Ref series = call(pd("Series"), values);
  Ref keys = call(np("zeros"), integer(PyObject_Size(values)), kw("dtype", np("int64")));
  Ref grouped = call_method(series.get(), "groupby", keys, kw("sort", Py_True));
  Ref result = how == Reduction::Sum ? call_method(grouped.get(), "sum", kw("min_count", integer(1)))
                                     : call_method(grouped.get(), "mean");
  Ref first = check(PySequence_GetItem(result.get(), 0));
  const double x = PyFloat_AsDouble(first.get());
  if (x == -1.0 && PyErr_Occurred()) throw PyError{};
  return x;
}

// Which of the two forms the series library takes for groups without NaN,
// asked with a group where they differ (compensated: 1 + 2e-16; numpy adds
// the first element to the sum of the rest: 1.0), and whether NaN goes to
// the kernels. Unknown when any answer matches neither form.
Kernel ask_library() {
  try {
    Kernel line = Kernel::Unknown;
    for (Reduction how : {Reduction::Sum, Reduction::Mean}) {
      for (bool with_nan : {false, true}) {
        std::vector<double> v{0.0, 1.0, 1e-16, 1e-16};
        if (with_nan) v.push_back(kNaN);
        const auto n = static_cast<Py_ssize_t>(v.size());
        Ref values = linear::new_array(n, NPY_FLOAT64);
        std::copy(v.begin(), v.end(), linear::data<double>(values));
        const double got = library_reduce(how, values.get());
        const double compensated = kernel_reduce(how, v.data(), n);
        Kernel found = got == compensated ? Kernel::Compensated : Kernel::Unknown;
        if (!with_nan) {
          Ref by_numpy = reduceat(how, values.get(), {0}, n);
          const double r = by_numpy ? linear::data<double>(by_numpy)[0] : kNaN;
          if (r == compensated) return Kernel::Unknown;  // the probe tells nothing
          if (got == r) found = Kernel::Reduceat;
          if (line == Kernel::Unknown) line = found;
        }
        if (found == Kernel::Unknown || (!with_nan && found != line) ||
            (with_nan && found != Kernel::Compensated))
          return Kernel::Unknown;
      }
    }
    return line;
  } catch (const PyError&) {
    clear_refusal();
    return Kernel::Unknown;
  }
}

Asked<Kernel> g_library_kernel;

Kernel library_kernel() { return g_library_kernel.get(ask_library); }

// No partial sum of numbers below this in magnitude can overflow, whatever
// the order of the additions (fewer than 2^60 of them).
constexpr double kNoOverflow = 0x1p960;

// The first entry of each group of the n entries of `index` and the labels
// of the groups (the period starts of `resolution`): the entries must be
// steps in chronological order, the groups runs of equal period numbers in
// the order the grouping sorts them, as many as the labels. False (no
// exception) otherwise: the literal form then reports what is wrong.
bool group_starts(timeline::TimelineObject* t, PyObject* index, Py_ssize_t n, PyObject* resolution,
                  PyObject* input_resolution, std::vector<npy_intp>& starts, Ref& labels) {
  try {
    const auto cols = timeline::resolution_columns(resolution);
    const timeline::Periods* p = cols.empty() ? nullptr : timeline::periods(t, cols);
    if (!p) return false;
    std::vector<int64_t> pos;
    if (!own_period_start_rows(t, index, input_resolution, pos) && !timeline::positions_of(t, index, pos))
      return false;
    if (static_cast<Py_ssize_t>(pos.size()) != n) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const auto r = static_cast<size_t>(pos[static_cast<size_t>(i)]);
      if (pos[static_cast<size_t>(i)] < 0) return false;
      if (i == 0) {
        starts.push_back(0);
        continue;
      }
      const auto before = static_cast<size_t>(pos[static_cast<size_t>(i) - 1]);
      if (r <= before) return false;
      if (p->id[r] != p->id[before]) starts.push_back(i);
    }
    labels = timeline::get_as(t, resolution);
    Ref label_name = attr(labels.get(), names::name);
    const Py_ssize_t count = PyObject_Size(labels.get());
    if (count < 0) throw PyError{};
    return count == static_cast<Py_ssize_t>(starts.size()) && label_name.get() == Py_None;
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
}

}  // namespace

Ref with_every_period(PyObject* timeline, PyObject* series, PyObject* resolution,
                      PyObject* input_resolution) {
  // The calendar is the timeline's own, whatever its class: a subclass's
  // grouping joins the padding to its steps by timestamp.
  if (!timeline::is_timeline(timeline)) return Ref();
  auto* t = reinterpret_cast<timeline::TimelineObject*>(timeline);
  const auto cols = timeline::resolution_columns(resolution);
  const auto input_cols = timeline::resolution_columns(input_resolution);
  const timeline::Periods* p = cols.empty() ? nullptr : timeline::periods(t, cols);
  const timeline::Periods* in = input_cols.empty() ? nullptr : timeline::periods(t, input_cols);
  if (!p || !in) return Ref();
  std::vector<uint8_t> held(p->first.size(), 0);
  for (int64_t row : in->first) held[static_cast<size_t>(p->id[static_cast<size_t>(row)])] = 1;
  std::vector<int64_t> empty;
  for (size_t g = 0; g < held.size(); ++g)
    if (!held[g]) empty.push_back(static_cast<int64_t>(g));
  if (empty.empty()) return Ref();
  // Period g is entry g of the period starts (both in order of first rows).
  Ref starts = timeline::get_as(t, resolution);
  Ref at = timeline::int64_array(empty);
  Ref labels = check(PyObject_GetItem(starts.get(), at.get()));
  Ref name = attr(series, names::name);
  Ref nan =
      call(pd("Series"), floating(kNaN), kw("index", labels), kw("dtype", np("float64")), kw("name", name));
  Ref both = list({series, nan.get()});
  Ref joined = call(pd("concat"), both);
  return call_method(joined.get(), "sort_index", kw("kind", str("stable")));
}

Ref group_reduce_fast(PyObject* timeline, PyObject* series, PyObject* resolution, PyObject* input_resolution,
                      Reduction how, PyObject* name) {
  if (!Py_IS_TYPE(timeline, timeline::timeline_type())) return Ref();
  const Kernel kernel = library_kernel();
  if (kernel == Kernel::Unknown) return Ref();
  Ref series_cls = pd("Series"), keep;
  Py_ssize_t n = 0;
  const double* v = canonical_values(series, n, keep, series_cls.get());
  if (!v || n == 0) return Ref();
  auto* t = reinterpret_cast<timeline::TimelineObject*>(timeline);
  Ref index = attr(series, names::index);
  std::vector<npy_intp> starts;
  Ref labels;
  if (!group_starts(t, index.get(), n, resolution, input_resolution, starts, labels)) return Ref();
  const auto groups = static_cast<Py_ssize_t>(starts.size());
  if (kernel == Kernel::Reduceat) {
    // Without NaN the library hands the groups to numpy, whose warnings on
    // an overflowing sum are its own: numbers that cannot overflow are
    // reduced here by the same call, anything else goes the literal way.
    bool nan = false, tame = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
      nan = nan || std::isnan(v[i]);
      tame = tame && std::fabs(v[i]) < kNoOverflow;
    }
    if (!nan) {
      if (!tame) return Ref();
      Ref out = reduceat(how, keep.get(), starts, n);
      if (!out) return Ref();
      return new_series(out.get(), labels.get(), name, series_cls.get());
    }
  }
  Ref out = linear::new_array(groups, NPY_FLOAT64);
  double* o = linear::data<double>(out);
  for (Py_ssize_t g = 0; g < groups; ++g) {
    const npy_intp end = g + 1 < groups ? starts[static_cast<size_t>(g) + 1] : n;
    o[g] = kernel_reduce(how, v + starts[static_cast<size_t>(g)], end - starts[static_cast<size_t>(g)]);
  }
  return new_series(out.get(), labels.get(), name, series_cls.get());
}

}  // namespace zz::engine::pipeline

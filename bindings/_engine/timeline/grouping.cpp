// Grouping by calendar period and the N highest or lowest values per period.
// Period numbers come from the timeline's own rows (chronological); pandas
// keeps the reductions and everything that labels the results.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>

#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::timeline {

Ref int64_array(const std::vector<int64_t>& v) {
  npy_intp n = static_cast<npy_intp>(v.size());
  Ref a(PyArray_SimpleNew(1, &n, NPY_INT64));
  check(a);
  if (n)
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())), v.data(),
                v.size() * sizeof(int64_t));
  return a;
}

Ref bool_array(const std::vector<uint8_t>& v) {
  npy_intp n = static_cast<npy_intp>(v.size());
  Ref a(PyArray_SimpleNew(1, &n, NPY_BOOL));
  check(a);
  auto* p = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
  for (size_t i = 0; i < v.size(); ++i) p[i] = v[i] ? 1 : 0;
  return a;
}

namespace {

// Group the rows of `frame` (steps of the timeline) by the resolution's
// columns with the groups in chronological order of the periods. pandas
// numbers groups by first appearance when not sorting, which is
// chronological whenever the rows' first appearances are; otherwise the
// groups are keyed by the timeline's period numbers.
Ref chronological_groupby(TimelineObject* t, PyObject* frame, PyObject* cols_list,
                          const std::vector<std::string>& cols) {
  Ref cols_copy = check(PySequence_List(cols_list));
  const Periods* p = periods(t, cols);
  std::vector<int64_t> pos;
  Ref index = getattr(frame, "index");
  if (p && rows_of(t, index.get(), pos) &&
      std::all_of(pos.begin(), pos.end(), [](int64_t x) { return x >= 0; })) {
    std::vector<int64_t> ids(pos.size());
    std::vector<uint8_t> seen(p->first.size(), 0);
    int64_t last_new = -1;
    bool in_order = true;
    for (size_t i = 0; i < pos.size(); ++i) {
      const int64_t id = p->id[static_cast<size_t>(pos[i])];
      ids[i] = id;
      if (seen[static_cast<size_t>(id)]) continue;
      seen[static_cast<size_t>(id)] = 1;
      if (id < last_new) in_order = false;
      last_new = id;
    }
    if (!in_order) {
      Ref keys = int64_array(ids);
      return call_method(frame, "groupby", keys, kw("sort", Py_True));
    }
  }
  return call_method(frame, "groupby", cols_copy, kw("sort", Py_False));
}

// The literal inner join of the series' values with the accessor table.
Ref joined_values(TimelineObject* t, PyObject* series) {
  Ref frame = call_method(series, "to_frame", str("value"));
  return call_method(frame.get(), "join", table(t), kw("how", str("inner")));
}

// The interned names of the lookups every call makes.

// A plain pandas Series: a subclass may override what the literal join
// calls (to_frame, ...).
bool plain_series(PyObject* series) {
  return reinterpret_cast<PyObject*>(Py_TYPE(series)) == pd("Series").get();
}

// Series entries that are steps: their positions in series order, and the
// period number of each. False when the fast path does not apply.
struct Kept {
  std::vector<int64_t> rows;  // positions in the series
  std::vector<int64_t> step;  // positions in the timeline
  std::vector<int64_t> id;    // period numbers
  size_t total = 0;           // entries of the series
  bool all = false;
};

bool kept_entries(TimelineObject* t, PyObject* series, const std::vector<std::string>& cols, Kept& k,
                  bool need_monotonic) {
  if (!plain_series(series)) return false;
  const Periods* p = periods(t, cols);
  if (!p) return false;
  Ref index = getattr(series, "index");
  std::vector<int64_t> pos;
  if (!rows_of(t, index.get(), pos)) return false;
  if (need_monotonic) {
    Ref mono = getattr(index, "is_monotonic_increasing");
    if (mono.get() != Py_True) return false;
  }
  k.rows.reserve(pos.size());
  k.step.reserve(pos.size());
  k.id.reserve(pos.size());
  for (size_t i = 0; i < pos.size(); ++i) {
    if (pos[i] < 0) continue;
    k.rows.push_back(static_cast<int64_t>(i));
    k.step.push_back(pos[i]);
    k.id.push_back(p->id[static_cast<size_t>(pos[i])]);
  }
  k.total = pos.size();
  k.all = k.rows.size() == pos.size();
  return true;
}

// The float64 values of a series when it holds exactly those; else empty.
Ref float_values(PyObject* series) {
  Ref dtype = attr(series, names::dtype);
  int eq = PyObject_RichCompareBool(dtype.get(), np("float64").get(), Py_EQ);
  if (eq < 0) throw PyError{};
  if (!eq) return Ref();
  Ref values = check(PyObject_CallMethodNoArgs(series, names::to_numpy.get()));
  Ref arr(PyArray_FROMANY(values.get(), NPY_FLOAT64, 1, 1, NPY_ARRAY_ALIGNED));
  return check(arr);
}

Ref finish_group_by(TimelineObject* t, Ref result, PyObject* resolution) {
  Ref starts = overridable(t) ? call_method(reinterpret_cast<PyObject*>(t), "get_as", resolution)
                              : get_as(t, resolution);
  check_status(PyObject_SetAttrString(result.get(), "index", starts.get()));
  Ref index = getattr(result, "index");
  check_status(PyObject_SetAttrString(index.get(), "name", Py_None));
  return result;
}

}  // namespace

Ref group_index(TimelineObject* t, PyObject* index, PyObject* resolution) {
  Ref cols_list = resolution_columns_list(resolution);
  auto cols = resolution_columns(resolution);
  Ref loc = getattr(table(t), "loc");
  Ref rows = getitem(loc.get(), index);
  return chronological_groupby(t, rows.get(), cols_list.get(), cols);
}

Ref group_values(TimelineObject* t, PyObject* series, PyObject* resolution) {
  Ref cols_list = resolution_columns_list(resolution);
  auto cols = resolution_columns(resolution);
  Ref joined = joined_values(t, series);
  Ref grouped = chronological_groupby(t, joined.get(), cols_list.get(), cols);
  return getitem(grouped.get(), "value");
}

Ref group_by(TimelineObject* t, PyObject* series, PyObject* resolution, PyObject* agg_func) {
  Ref cols_list = resolution_columns_list(resolution);
  auto cols = resolution_columns(resolution);
  Kept k;
  Ref grouped;
  if (overridable(t)) {
    grouped = call_method(reinterpret_cast<PyObject*>(t), "group_values", series, resolution);
  } else if (kept_entries(t, series, cols, k, true)) {
    // The same rows in the same order as the join gives, keyed by period.
    // The series' own array keeps its dtype (extension dtypes included).
    Ref values = getattr(series, "array");
    Ref index = getattr(series, "index");
    if (!k.all) {
      Ref take = int64_array(k.rows);
      values = call_method(values.get(), "take", take);
      index = call_method(index.get(), "take", take);
    }
    Ref series_cls = pd("Series");
    Ref vs = call(series_cls, values, kw("index", index), kw("name", str("value")), kw("copy", Py_False));
    Ref keys = int64_array(k.id);
    grouped = call_method(vs.get(), "groupby", keys, kw("sort", Py_True));
  } else {
    grouped = group_values(t, series, resolution);
  }
  Ref result = call(agg_func, grouped);
  return finish_group_by(t, std::move(result), resolution);
}

namespace {

// The literal form: pandas' per-group nlargest / nsmallest.
Ref top_n_literal(TimelineObject* t, PyObject* series, PyObject* resolution, PyObject* n, bool highest) {
  Ref grouped = overridable(t)
                    ? call_method(reinterpret_cast<PyObject*>(t), "group_values", series, resolution)
                    : group_values(t, series, resolution);
  Ref chosen = call_method(grouped.get(), highest ? "nlargest" : "nsmallest", n);
  Ref chosen_index = getattr(chosen, "index");
  Ref labels = call_method(chosen_index.get(), "get_level_values", integer(-1));
  Ref index = getattr(series, "index");
  Ref isin = call_method(index.get(), "isin", labels);
  Ref asarray = np("asarray");
  return call(asarray, isin, kw("dtype", np("bool_")));
}

// Whether nlargest drops the missing values whose label a number also holds
// (asked of pandas once: Series([1.0, nan, nan], index=[0, 0, 1]).nlargest(2)
// keeps labels 0 and 1 then, 0 and 0 when it tops up by position).
Asked<bool> g_nan_tops_up_by_label;

bool nan_tops_up_by_label() {
  return g_nan_tops_up_by_label.get([] {
    Ref nan = check(PyFloat_FromDouble(std::numeric_limits<double>::quiet_NaN()));
    Ref one = check(PyFloat_FromDouble(1.0));
    Ref zero = integer(0), first = integer(1);
    Ref values = list({one.get(), nan.get(), nan.get()});
    Ref labels = list({zero.get(), zero.get(), first.get()});
    Ref series = call(pd("Series"), values, kw("index", labels));
    Ref chosen = call_method(series.get(), "nlargest", integer(2));
    Ref index = getattr(chosen, "index");
    Ref last = check(PySequence_GetItem(index.get(), 1));
    const int by_label = PyObject_RichCompareBool(last.get(), first.get(), Py_EQ);
    if (by_label < 0) throw PyError{};
    return by_label == 1;
  });
}

// Entry a before entry b: numbers by value (largest or smallest), NaN after
// every number, ties by position.
template <bool kHighest>
bool better(const double* vals, int64_t a, int64_t b) {
  const double x = vals[a], y = vals[b];
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn != yn) return yn;
  if (!xn && x != y) return kHighest ? x > y : x < y;
  return a < b;
}

template <bool kHighest>
void select_top_n_as(const double* vals, const int64_t* id, const uint8_t* candidate, size_t m,
                     int64_t groups, long long n, unsigned char* chosen) {
  std::fill(chosen, chosen + m, 0);
  if (n <= 0 || m == 0) return;
  auto is_candidate = [&](size_t i) { return candidate == nullptr || candidate[i]; };
  auto before = [&](int64_t a, int64_t b) { return better<kHighest>(vals, a, b); };
  constexpr long long kSmallN = 8;
  if (n <= kSmallN) {
    // One pass in order: each period keeps its best n so far, sorted; a
    // later entry enters only when strictly better than the worst kept,
    // whose value `worst` holds once the period is full. Being later, it
    // loses a tie, so it enters when it is a larger (smaller) number, or a
    // number where the worst is NaN.
    const size_t nn = static_cast<size_t>(n);
    std::vector<int64_t> best(static_cast<size_t>(groups) * nn);
    std::vector<uint8_t> count(static_cast<size_t>(groups), 0);
    std::vector<double> worst(static_cast<size_t>(groups));
    for (size_t i = 0; i < m; ++i) {
      if (!is_candidate(i)) continue;
      const size_t g = static_cast<size_t>(id[i]);
      int64_t* slot = best.data() + g * nn;
      size_t c = count[g];
      if (c == nn) {
        const double x = vals[i], y = worst[g];
        if (!(kHighest ? x > y : x < y) && !(std::isnan(y) && !std::isnan(x))) continue;
        --c;
      } else {
        ++count[g];
      }
      // insert i into slot[0..c] keeping order
      size_t j = c;
      while (j > 0 && before(static_cast<int64_t>(i), slot[j - 1])) {
        slot[j] = slot[j - 1];
        --j;
      }
      slot[j] = static_cast<int64_t>(i);
      if (count[g] == nn) worst[g] = vals[slot[nn - 1]];
    }
    for (size_t g = 0; g < static_cast<size_t>(groups); ++g)
      for (size_t j = 0; j < count[g]; ++j) chosen[best[g * nn + j]] = 1;
    return;
  }
  // Stable bucketing of the entries by period, then a partial sort.
  std::vector<int64_t> start(static_cast<size_t>(groups) + 1, 0);
  for (size_t i = 0; i < m; ++i)
    if (is_candidate(i)) ++start[static_cast<size_t>(id[i]) + 1];
  for (size_t g = 0; g < static_cast<size_t>(groups); ++g) start[g + 1] += start[g];
  std::vector<int64_t> order(static_cast<size_t>(start.back()));
  {
    std::vector<int64_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < m; ++i)
      if (is_candidate(i))
        order[static_cast<size_t>(fill[static_cast<size_t>(id[i])]++)] = static_cast<int64_t>(i);
  }
  for (size_t g = 0; g < static_cast<size_t>(groups); ++g) {
    auto b = order.begin() + start[g], e = order.begin() + start[g + 1];
    if (e - b > n) {
      std::partial_sort(b, b + n, e, before);
      e = b + n;
    }
    for (auto it = b; it != e; ++it) chosen[*it] = 1;
  }
}

// The period numbers (of `p`) of the entries of `index` when it holds
// exactly the first steps of the periods of a grouping already numbered
// (what get_as hands out): distinct steps whose rows are those first rows,
// so no lookup is needed. False when it holds anything else.
bool period_start_ids(TimelineObject* t, PyObject* index, size_t m, const Periods& p,
                      std::unique_ptr<int64_t[]>& ids) {
  Derived& d = with_instants(t);
  if (!d.canonical) return false;
  std::vector<int64_t> rows;
  if (own_start_rows(t, index, rows)) {
    if (rows.size() != m) return false;
    ids.reset(new int64_t[m ? m : 1]);
    for (size_t i = 0; i < m; ++i) ids[i] = p.id[static_cast<size_t>(rows[i])];
    return true;
  }
  Ref arr;
  if (!instants(index, arr) || static_cast<size_t>(array_size(arr)) != m) return false;
  const int64_t* v = array_data(arr);
  for (const auto& [cols, starts] : d.periods) {
    const auto& first = starts.first;
    if (first.size() != m) continue;
    if (!ids) ids.reset(new int64_t[m ? m : 1]);
    size_t i = 0;
    for (; i < m; ++i) {
      const auto row = static_cast<size_t>(first[i]);
      if (d.utc[row] != v[i]) break;
      ids[i] = p.id[row];
    }
    if (i == m) return true;
  }
  return false;
}

}  // namespace

void select_top_n(const double* vals, const int64_t* id, const uint8_t* candidate, size_t m, int64_t groups,
                  long long n, bool highest, unsigned char* chosen) {
  if (highest)
    select_top_n_as<true>(vals, id, candidate, m, groups, n, chosen);
  else
    select_top_n_as<false>(vals, id, candidate, m, groups, n, chosen);
}

Ref top_n_mask(TimelineObject* t, PyObject* series, PyObject* condition, bool highest) {
  Ref resolution = attr(condition, names::resolution);
  auto cols = resolution_columns(resolution.get());
  Ref n_obj = attr(condition, names::n);
  Ref values;
  if (overridable(t) || !PyLong_Check(n_obj.get()) || !(values = float_values(series)) ||
      !plain_series(series))
    return top_n_literal(t, series, resolution.get(), n_obj.get(), highest);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(n_obj.get(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw PyError{};
  if (overflow) n = overflow > 0 ? LLONG_MAX : 0;
  auto* varr = reinterpret_cast<PyArrayObject*>(values.get());
  const double* v = static_cast<const double*>(PyArray_DATA(varr));
  const npy_intp stride = PyArray_STRIDE(varr, 0);
  const auto total = static_cast<size_t>(PyArray_SIZE(varr));
  auto value = [&](int64_t row) {
    return *reinterpret_cast<const double*>(reinterpret_cast<const char*>(v) + row * stride);
  };
  const Periods* p = periods(t, cols);
  if (p) {
    // Entries that are distinct steps in order (the timeline's own steps,
    // or the period starts of a resolution): their period numbers are known
    // without a lookup, and the chosen entries are the mask.
    Ref index = attr(series, names::index);
    std::unique_ptr<int64_t[]> starts_ids;
    const int64_t* ids = nullptr;
    if (total == p->id.size() && same_steps(t, index.get()))
      ids = p->id.data();
    else if (period_start_ids(t, index.get(), total, *p, starts_ids))
      ids = starts_ids.get();
    if (ids) {
      std::vector<double> copied;
      const double* vals = v;
      if (stride != sizeof(double)) {
        copied.resize(total);
        for (size_t i = 0; i < total; ++i) copied[i] = value(static_cast<int64_t>(i));
        vals = copied.data();
      }
      npy_intp len = static_cast<npy_intp>(total);
      Ref mask = check(PyArray_SimpleNew(1, &len, NPY_BOOL));
      select_top_n(vals, ids, nullptr, total, static_cast<int64_t>(p->first.size()), n, highest,
                   static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get()))));
      return mask;
    }
  }
  Kept k;
  if (!kept_entries(t, series, cols, k, false) || total != k.total)
    return top_n_literal(t, series, resolution.get(), n_obj.get(), highest);
  const size_t m = k.rows.size();
  // The kept values, contiguous.
  std::vector<double> vals(m);
  for (size_t i = 0; i < m; ++i) vals[i] = value(k.rows[i]);
  int64_t groups = 0;
  for (int64_t id : k.id) groups = std::max(groups, id + 1);
  // Where pandas tops a period up only with missing values at stamps that
  // hold no number in that period (it drops the numbers' labels), a NaN
  // entry beside a number at its stamp is never a candidate; otherwise the
  // missing values top up by position.
  const size_t steps = with_instants(t).utc.size();
  std::vector<uint8_t> has_number(steps, 0);
  if (nan_tops_up_by_label())
    for (size_t i = 0; i < m; ++i)
      if (!std::isnan(vals[i])) has_number[static_cast<size_t>(k.step[i])] = 1;
  std::vector<uint8_t> candidate(m);
  for (size_t i = 0; i < m; ++i)
    candidate[i] = !std::isnan(vals[i]) || !has_number[static_cast<size_t>(k.step[i])];
  std::vector<uint8_t> chosen(m);
  select_top_n(vals.data(), k.id.data(), candidate.data(), m, groups, n, highest, chosen.data());
  // True for every entry whose instant is among the chosen steps.
  std::vector<uint8_t> chosen_step(steps, 0);
  for (size_t i = 0; i < m; ++i)
    if (chosen[i]) chosen_step[static_cast<size_t>(k.step[i])] = 1;
  std::vector<uint8_t> mask(total, 0);
  for (size_t i = 0; i < m; ++i)
    if (chosen_step[static_cast<size_t>(k.step[i])]) mask[static_cast<size_t>(k.rows[i])] = 1;
  return bool_array(mask);
}

}  // namespace zz::engine::timeline

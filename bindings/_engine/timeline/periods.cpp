// Period numbering: the integer calendar columns of a timeline read once,
// and the period number of every row for a list of columns (dense from 0 in
// order of first appearance), which period_numbers, get_as and the grouping
// fast paths share.
#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::timeline {

const std::vector<int64_t>* int_column(TimelineObject* t, const std::string& name) {
  Derived& d = derived(t);
  auto it = d.columns.find(name);
  if (it != d.columns.end()) return &it->second;
  Ref col = getitem(t->accessors, name.c_str());
  if (!col) {
    PyErr_Clear();
    return nullptr;
  }
  Ref values = check(call_method(col.get(), "to_numpy"));
  if (!PyArray_Check(values.get())) return nullptr;
  auto* arr = reinterpret_cast<PyArrayObject*>(values.get());
  const char kind = PyArray_DESCR(arr)->kind;
  if ((kind != 'i' && kind != 'u') || PyArray_NDIM(arr) != 1 || PyArray_SIZE(arr) != d.rows) return nullptr;
  Ref as64(PyArray_FROMANY(values.get(), NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_FORCECAST));
  check(as64);
  const int64_t* p = array_data(as64);
  // Reading the column ran Python code; should that have stored the column
  // already, the first one stays (callers may hold pointers into it).
  auto [it2, inserted] = d.columns.try_emplace(name, p, p + array_size(as64));
  (void)inserted;
  return &it2->second;
}

const Periods* periods(TimelineObject* t, const std::vector<std::string>& cols) {
  Derived& d = derived(t);
  if (cols.empty() || d.rows < 0) return nullptr;
  auto found = d.periods.find(cols);
  if (found != d.periods.end()) return &found->second;
  std::vector<const int64_t*> data;
  for (const auto& c : cols) {
    const auto* v = int_column(t, c);
    if (!v) return nullptr;
    data.push_back(v->data());
  }
  const size_t n = static_cast<size_t>(d.rows);
  // Each column contributes (value - min) / gcd in as few bits as it needs;
  // the packed key identifies a period when the bits fit in 64.
  std::vector<int64_t> mins(cols.size()), steps(cols.size());
  std::vector<int> widths(cols.size()), shifts(cols.size());
  int bits = 0;
  for (size_t c = 0; c < cols.size(); ++c) {
    int64_t lo = 0, hi = 0, g = 0;
    if (n) lo = hi = data[c][0];
    for (size_t i = 0; i < n; ++i) {
      lo = std::min(lo, data[c][i]);
      hi = std::max(hi, data[c][i]);
    }
    for (size_t i = 0; i < n && g != 1; ++i) {
      if (i > 0 && data[c][i] == data[c][i - 1]) continue;
      const uint64_t diff = static_cast<uint64_t>(data[c][i]) - static_cast<uint64_t>(lo);
      if (diff > static_cast<uint64_t>(INT64_MAX)) return nullptr;
      g = std::gcd(g, static_cast<int64_t>(diff));
    }
    if (g == 0) g = 1;
    mins[c] = lo;
    steps[c] = g;
    const uint64_t range = (static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo)) / static_cast<uint64_t>(g);
    int w = 0;
    while (w < 64 && (range >> w) != 0) ++w;
    widths[c] = w;
    bits += w;
    if (bits > 64) return nullptr;
  }
  // The first column is the most significant, so that keys of calendar
  // columns grow with time and almost every new key is the largest yet.
  for (size_t c = 0, used = 0; c < cols.size(); ++c) {
    used += static_cast<size_t>(widths[c]);
    shifts[c] = bits - static_cast<int>(used);
  }
  Periods p;
  p.id.resize(n);
  // Keys first seen in increasing order live in `ordered`; the rare key that
  // returns out of order (a repeated local period) in `others`.
  std::vector<uint64_t> ordered;
  std::vector<int64_t> ordered_ids;
  std::unordered_map<uint64_t, int64_t> others;
  uint64_t prev = 0;
  std::vector<uint64_t> part(cols.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    uint64_t key = 0;
    for (size_t c = 0; c < cols.size(); ++c) {
      if (!widths[c]) continue;
      const int64_t v = data[c][i];
      if (i == 0 || v != data[c][i - 1]) {
        const uint64_t diff = static_cast<uint64_t>(v) - static_cast<uint64_t>(mins[c]);
        part[c] = (steps[c] == 1 ? diff : diff / static_cast<uint64_t>(steps[c])) << shifts[c];
      }
      key |= part[c];
    }
    if (i > 0 && key == prev) {
      p.id[i] = p.id[i - 1];
      continue;
    }
    prev = key;
    int64_t id = -1;
    if (ordered.empty() || key > ordered.back()) {
      id = static_cast<int64_t>(p.first.size());
      ordered.push_back(key);
      ordered_ids.push_back(id);
    } else {
      auto it = std::lower_bound(ordered.begin(), ordered.end(), key);
      if (it != ordered.end() && *it == key) {
        id = ordered_ids[static_cast<size_t>(it - ordered.begin())];
      } else {
        auto o = others.find(key);
        if (o != others.end()) {
          id = o->second;
        } else {
          id = static_cast<int64_t>(p.first.size());
          others.emplace(key, id);
        }
      }
    }
    if (id == static_cast<int64_t>(p.first.size())) p.first.push_back(static_cast<int64_t>(i));
    p.id[i] = id;
  }
  auto [it, ok] = d.periods.emplace(cols, std::move(p));
  (void)ok;
  return &it->second;
}

Ref period_numbers(PyObject* timeline, PyObject* index, PyObject* resolution) {
  auto* t = reinterpret_cast<TimelineObject*>(timeline);
  auto cols = resolution_columns(resolution);
  const Periods* p = periods(t, cols);
  std::vector<int64_t> pos;
  if (p && positions_of(t, index, pos)) {
    if (std::any_of(pos.begin(), pos.end(), [](int64_t x) { return x < 0; })) {
      // pandas' own KeyError for the missing labels.
      Ref loc = check(getattr(t->accessors, "loc"));
      check(getitem(loc.get(), index));
    } else {
      std::vector<int64_t> ids(pos.size());
      for (size_t i = 0; i < pos.size(); ++i) ids[i] = p->id[static_cast<size_t>(pos[i])];
      std::vector<int64_t> present(ids);
      std::sort(present.begin(), present.end());
      present.erase(std::unique(present.begin(), present.end()), present.end());
      for (auto& id : ids) id = std::lower_bound(present.begin(), present.end(), id) - present.begin();
      return int64_array(ids);
    }
  }
  Ref grouped = group_index(t, index, resolution);
  Ref numbers = check(call_method(grouped.get(), "ngroup"));
  return check(call_method(numbers.get(), "to_numpy", kw("dtype", numpy_attr("int64"))));
}

}  // namespace zz::engine::timeline

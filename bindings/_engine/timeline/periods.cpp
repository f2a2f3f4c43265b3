// Period numbering: the integer calendar columns of a timeline read once,
// and the period number of every row for a list of columns (dense from 0 in
// order of first appearance), which period_numbers, get_as and the grouping
// fast paths share.
#include <algorithm>
#include <memory>
#include <numeric>
#include <unordered_map>

#include "_engine/timeline/calendar.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"
#include "common/vectorise.h"

namespace zz::engine::timeline {

const std::vector<int64_t>* int_column(TimelineObject* t, const std::string& name) {
  Derived& d = derived(t);
  auto it = d.columns.find(name);
  if (it != d.columns.end()) return &it->second;
  Ref col(PyObject_GetItem(table(t), str(name).get()));
  if (!col) {
    clear_refusal();
    return nullptr;
  }
  Ref values = call_method(col.get(), "to_numpy");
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

bool column_view(TimelineObject* t, const std::string& name, ColumnView& out) {
  if (const CompactCalendar* c = compact_of(t); c && compact_column(*c, name, out)) return true;
  const auto* v = int_column(t, name);
  if (!v) return false;
  out = ColumnView{};
  out.p64 = v->data();
  return true;
}

namespace {

// The smallest and largest of get(0..n-1).
template <class G>
ZZ_VECTORISE void min_max(G get, size_t n, int64_t& lo, int64_t& hi) {
  int64_t l = get(0), h = l;
  for (size_t i = 1; i < n; ++i) {
    const int64_t v = get(i);
    l = v < l ? v : l;
    h = v > h ? v : h;
  }
  lo = l, hi = h;
}

// The gcd of the distances of the column's values from `lo`; false when a
// distance does not fit in int64.
template <class G>
bool gcd_from(G get, size_t n, int64_t lo, int64_t& g) {
  g = 0;
  for (size_t i = 0; i < n && g != 1; ++i) {
    const int64_t v = get(i);
    if (i > 0 && v == get(i - 1)) continue;
    const uint64_t diff = static_cast<uint64_t>(v) - static_cast<uint64_t>(lo);
    if (diff > static_cast<uint64_t>(INT64_MAX)) return false;
    g = std::gcd(g, static_cast<int64_t>(diff));
  }
  if (g == 0) g = 1;
  return true;
}

// key[i] (|)= ((get(i) - lo) / step) << shift (assigned for the first
// column, or-ed for the others), one pass the compiler vectorises when step
// is 1.
template <class G>
ZZ_VECTORISE void add_to_keys(G get, size_t n, int64_t lo, int64_t step, int shift, bool first,
                              uint64_t* key) {
  auto part = [&](size_t i) {
    const uint64_t d = static_cast<uint64_t>(get(i)) - static_cast<uint64_t>(lo);
    return (step == 1 ? d : d / static_cast<uint64_t>(step)) << shift;
  };
  if (first) {
    if (step == 1) {
      for (size_t i = 0; i < n; ++i)
        key[i] = (static_cast<uint64_t>(get(i)) - static_cast<uint64_t>(lo)) << shift;
    } else {
      for (size_t i = 0; i < n; ++i) key[i] = part(i);
    }
  } else if (step == 1) {
    for (size_t i = 0; i < n; ++i)
      key[i] |= (static_cast<uint64_t>(get(i)) - static_cast<uint64_t>(lo)) << shift;
  } else {
    for (size_t i = 0; i < n; ++i) key[i] |= part(i);
  }
}

int width_of(uint64_t range) {
  int w = 0;
  while (w < 64 && (range >> w) != 0) ++w;
  return w;
}

}  // namespace

const Periods* periods(TimelineObject* t, const std::vector<std::string>& cols) {
  Derived& d = derived(t);
  if (cols.empty() || d.rows < 0) return nullptr;
  auto found = d.periods.find(cols);
  if (found != d.periods.end()) return &found->second;
  std::vector<ColumnView> data(cols.size());
  for (size_t c = 0; c < cols.size(); ++c)
    if (!column_view(t, cols[c], data[c])) return nullptr;
  const size_t n = static_cast<size_t>(d.rows);
  // Each column contributes value - min in as few bits as it needs, or, when
  // those do not fit in 64 together, (value - min) / gcd; the packed key
  // identifies a period, and orders periods as the columns do.
  std::vector<int64_t> mins(cols.size(), 0), steps(cols.size(), 1);
  std::vector<int> widths(cols.size(), 0), shifts(cols.size(), 0);
  std::vector<uint64_t> ranges(cols.size(), 0);
  int bits = 0;
  if (n > 0) {
    for (size_t c = 0; c < cols.size(); ++c) {
      int64_t lo, hi;
      data[c].visit([&](auto get) { min_max(get, n, lo, hi); });
      mins[c] = lo;
      ranges[c] = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
      widths[c] = width_of(ranges[c]);
      bits += widths[c];
    }
  }
  if (bits > 64) {
    bits = 0;
    for (size_t c = 0; c < cols.size(); ++c) {
      const bool ok = data[c].visit([&](auto get) { return gcd_from(get, n, mins[c], steps[c]); });
      if (!ok) return nullptr;
      widths[c] = width_of(ranges[c] / static_cast<uint64_t>(steps[c]));
      bits += widths[c];
      if (bits > 64) return nullptr;
    }
  }
  // The first column is the most significant, so that keys of calendar
  // columns grow with time and almost every new key is the largest yet.
  for (size_t c = 0, used = 0; c < cols.size(); ++c) {
    used += static_cast<size_t>(widths[c]);
    shifts[c] = bits - static_cast<int>(used);
  }
  Periods p;
  std::unique_ptr<uint64_t[]> keys(new uint64_t[n ? n : 1]);
  uint64_t* key = keys.get();
  bool first_column = true;
  for (size_t c = 0; c < cols.size(); ++c) {
    if (!widths[c]) continue;
    data[c].visit([&](auto get) { add_to_keys(get, n, mins[c], steps[c], shifts[c], first_column, key); });
    first_column = false;
  }
  if (first_column) std::fill(key, key + n, uint64_t{0});  // every column constant: one period
  // Room for every row to start a period: the pages a vector does not use
  // are never touched, and none of these vectors grows by copying.
  p.id.reserve(n);
  p.first.reserve(n);
  // Almost every new key is the largest yet (then it is a new period, and
  // `max_key` all the test needs). The first key that is not makes the
  // general lookup: the keys first seen in increasing order in `ordered`
  // (until then, the keys of all periods so far), the rare key that returns
  // out of order (a repeated local period) in `others`.
  std::vector<uint64_t> ordered;
  std::vector<int64_t> ordered_ids;
  std::unordered_map<uint64_t, int64_t> others;
  ordered.reserve(n);
  bool general = false;
  uint64_t max_key = 0;
  for (size_t i = 0; i < n;) {
    const uint64_t k = key[i];
    const auto next_id = static_cast<int64_t>(p.first.size());
    int64_t id = next_id;
    if (p.first.empty() || k > max_key) {
      max_key = k;
      ordered.push_back(k);
      if (general) ordered_ids.push_back(id);
    } else {
      if (!general) {
        general = true;
        ordered_ids.resize(ordered.size());
        std::iota(ordered_ids.begin(), ordered_ids.end(), int64_t{0});
      }
      auto it = std::lower_bound(ordered.begin(), ordered.end(), k);
      if (it != ordered.end() && *it == k) {
        id = ordered_ids[static_cast<size_t>(it - ordered.begin())];
      } else {
        auto o = others.find(k);
        if (o != others.end()) {
          id = o->second;
        } else {
          others.emplace(k, id);
        }
      }
    }
    if (id == next_id) p.first.push_back(static_cast<int64_t>(i));
    // The run of rows with this key.
    size_t j = i + 1;
    while (j < n && key[j] == k) ++j;
    p.id.insert(p.id.end(), j - i, id);
    i = j;
  }
  auto [it, ok] = d.periods.emplace(cols, std::move(p));
  (void)ok;
  return &it->second;
}

bool own_start_rows(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos) {
  if (!with_instants(t).canonical) return false;
  Py_ssize_t at = 0;
  PyObject *resolution, *starts;
  while (PyDict_Next(t->cache, &at, &resolution, &starts)) {
    if (starts != index) continue;
    try {
      const Periods* p = periods(t, resolution_columns(resolution));
      const Py_ssize_t n = PyObject_Size(index);
      if (n < 0) throw PyError{};
      if (!p || static_cast<size_t>(n) != p->first.size()) return false;
      pos = p->first;
      return true;
    } catch (const PyError&) {
      clear_refusal();  // the stamps are read instead
      return false;
    }
  }
  return false;
}

bool rows_of(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos) {
  return own_start_rows(t, index, pos) || positions_of(t, index, pos);
}

Ref period_numbers(PyObject* timeline, PyObject* index, PyObject* resolution) {
  auto* t = reinterpret_cast<TimelineObject*>(timeline);
  auto cols = resolution_columns(resolution);
  const Periods* p = periods(t, cols);
  std::vector<int64_t> pos;
  if (p && rows_of(t, index, pos)) {
    if (std::any_of(pos.begin(), pos.end(), [](int64_t x) { return x < 0; })) {
      // pandas' own KeyError for the missing labels.
      Ref loc = getattr(table(t), "loc");
      getitem(loc.get(), index);
    } else {
      // The timeline's period numbers are dense and chronological: the
      // periods present keep their order, renumbered from 0 in one pass.
      std::vector<int64_t> ids(pos.size());
      std::vector<int64_t> number(p->first.size(), 0);
      for (size_t i = 0; i < pos.size(); ++i)
        number[static_cast<size_t>(ids[i] = p->id[static_cast<size_t>(pos[i])])] = 1;
      int64_t next = 0;
      for (auto& n : number) n = n ? next++ : -1;
      for (auto& id : ids) id = number[static_cast<size_t>(id)];
      return int64_array(ids);
    }
  }
  Ref grouped = group_index(t, index, resolution);
  Ref numbers = call_method(grouped.get(), "ngroup");
  return call_method(numbers.get(), "to_numpy", kw("dtype", np("int64")));
}

}  // namespace zz::engine::timeline

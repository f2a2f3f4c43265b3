// The Timeline object: its three fields, construction, the data the fast
// paths derive from its accessor table, period starts and alignment.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "_engine/engine.h"
#include "_engine/timeline/calendar.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/function.h"
#include "common/numpy.h"

namespace zz::engine::timeline {

PyObject* module_name(const char* name) {
  PyObject* d = module_dict();
  PyObject* v = d ? PyDict_GetItemString(d, name) : nullptr;
  if (!v) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw PyError{};
  }
  return v;
}

Ref pandas_attr(const char* name) { return check(getattr(module_name("pd"), name)); }
Ref numpy_attr(const char* name) { return check(getattr(module_name("np"), name)); }

PyTypeObject* timeline_type() { return reinterpret_cast<PyTypeObject*>(types::Timeline.get()); }
bool is_timeline(PyObject* o) { return timeline_type() && PyObject_TypeCheck(o, timeline_type()); }

Ref resolution_columns_list(PyObject* resolution) {
  return check(getitem(module_name("_RESOLUTION_ACCESSORS"), resolution));
}

std::vector<std::string> resolution_columns(PyObject* resolution) {
  Ref cols = resolution_columns_list(resolution);
  Ref seq = check(PySequence_Fast(cols.get(), "accessor columns must be a sequence"));
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(c)) return {};  // the literal path deals with it
    const char* s = PyUnicode_AsUTF8(c);
    if (!s) throw PyError{};
    out.emplace_back(s);
  }
  return out;
}

namespace {

// Nanosecond instants of a tz-aware DatetimeIndex; false (no error set) for
// anything else.
bool instants(PyObject* index, Ref& out_array) {
  Ref cls = pandas_attr("DatetimeIndex");
  int is = PyObject_IsInstance(index, cls.get());
  if (is < 0) throw PyError{};
  if (!is) return false;
  Ref dtype = check(getattr(index, "dtype"));
  Ref tz_dtype = pandas_attr("DatetimeTZDtype");
  is = PyObject_IsInstance(dtype.get(), tz_dtype.get());
  if (is < 0) throw PyError{};
  if (!is) return false;
  Ref unit = check(getattr(dtype, "unit"));
  Ref ns;
  if (PyUnicode_Check(unit.get()) && PyUnicode_CompareWithASCIIString(unit.get(), "ns") == 0) {
    ns = Ref::borrow(index);
  } else {
    ns = call_method(index, "as_unit", str("ns"));
    if (!ns) {
      PyErr_Clear();
      return false;
    }
  }
  Ref asi8 = check(getattr(ns, "asi8"));
  out_array = check(PyArray_FROMANY(asi8.get(), NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  return true;
}

const int64_t* array_data(const Ref& a) {
  return static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}
npy_intp array_size(const Ref& a) { return PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a.get())); }

int64_t gcd64(int64_t a, int64_t b) {
  while (b) {
    int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

Derived& derived(TimelineObject* t) {
  if (t->derived) return *t->derived;
  auto d = std::make_unique<Derived>();
  d->rows = PyObject_Length(t->accessors);
  if (d->rows < 0) PyErr_Clear();
  Ref index = getattr(t->accessors, "index");
  if (!index) {
    PyErr_Clear();
  } else {
    Ref arr;
    if (instants(index.get(), arr)) {
      const npy_intp n = array_size(arr);
      const int64_t* v = array_data(arr);
      bool increasing = true;
      for (npy_intp i = 1; i < n && increasing; ++i) increasing = v[i] > v[i - 1];
      if (increasing && n == d->rows) {
        d->canonical = true;
        d->utc.assign(v, v + n);
      }
    }
  }
  // Reading the table ran Python code; should that have derived the data
  // already, keep the first.
  if (!t->derived) t->derived = d.release();
  return *t->derived;
}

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
  auto& out = d.columns[name];
  out.assign(p, p + array_size(as64));
  return &out;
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
      g = gcd64(g, static_cast<int64_t>(diff));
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

bool positions_of(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos) {
  Derived& d = derived(t);
  if (!d.canonical) return false;
  Ref arr;
  if (!instants(index, arr)) return false;
  const npy_intp m = array_size(arr);
  const int64_t* v = array_data(arr);
  pos.assign(static_cast<size_t>(m), -1);
  const auto& u = d.utc;
  bool sorted = true;
  for (npy_intp i = 1; i < m && sorted; ++i) sorted = v[i] >= v[i - 1];
  if (sorted) {
    size_t j = 0;
    for (npy_intp i = 0; i < m; ++i) {
      while (j < u.size() && u[j] < v[i]) ++j;
      if (j < u.size() && u[j] == v[i]) pos[static_cast<size_t>(i)] = static_cast<int64_t>(j);
    }
  } else {
    for (npy_intp i = 0; i < m; ++i) {
      auto it = std::lower_bound(u.begin(), u.end(), v[i]);
      if (it != u.end() && *it == v[i]) pos[static_cast<size_t>(i)] = it - u.begin();
    }
  }
  return true;
}

Ref get_as(TimelineObject* t, PyObject* resolution) {
  PyObject* hit = PyDict_GetItemWithError(t->cache, resolution);
  if (hit) return Ref::borrow(hit);
  if (PyErr_Occurred()) throw PyError{};
  Ref cols_list = resolution_columns_list(resolution);
  Ref index = check(getattr(t->accessors, "index"));
  Ref result;
  const Periods* p = periods(t, resolution_columns(resolution));
  if (p) {
    npy_intp n = static_cast<npy_intp>(p->id.size());
    Ref mask(PyArray_ZEROS(1, &n, NPY_BOOL, 0));
    check(mask);
    auto* m = static_cast<npy_bool*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(mask.get())));
    for (int64_t f : p->first) m[f] = 1;
    result = check(getitem(index.get(), mask.get()));
  } else {
    Ref cols = check(PySequence_List(cols_list.get()));
    Ref sub = check(getitem(t->accessors, cols.get()));
    Ref dup = check(call_method(sub.get(), "duplicated"));
    Ref keep = check(PyNumber_Invert(dup.get()));
    result = check(getitem(index.get(), keep.get()));
  }
  check_status(PyDict_SetItem(t->cache, resolution, result.get()));
  return result;
}

namespace {

PyObject* tl_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
int tl_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* t = reinterpret_cast<TimelineObject*>(self);
  Py_VISIT(t->accessors);
  Py_VISIT(t->holidays);
  Py_VISIT(t->cache);
  Py_VISIT(Py_TYPE(self));
  return 0;
}
int tl_clear(PyObject* self) {
  auto* t = reinterpret_cast<TimelineObject*>(self);
  Py_CLEAR(t->accessors);
  Py_CLEAR(t->holidays);
  Py_CLEAR(t->cache);
  return 0;
}
void tl_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  auto* t = reinterpret_cast<TimelineObject*>(self);
  tl_clear(self);
  delete t->derived;
  t->derived = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* make_timeline(PyTypeObject* type, PyObject* accessors, PyObject* holidays) {
  Ref cache(PyDict_New());
  if (!cache) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* t = reinterpret_cast<TimelineObject*>(self);
  t->accessors = Py_NewRef(accessors);
  t->holidays = Py_NewRef(holidays);
  t->cache = cache.release();
  t->derived = nullptr;
  return self;
}

FunctionSpec g_init_spec{.name = "Timeline",
                         .impl = nullptr,
                         .params = {{.name = "_accessors", .annotation = "pd.DataFrame"},
                                    {.name = "holidays", .annotation = "Sequence[HolidayOccurrence]"}}};

PyObject* tl_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The shared parser takes the vectorcall layout: positionals, then the
    // keyword values named by a tuple.
    const Py_ssize_t npos = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    std::vector<PyObject*> flat(static_cast<size_t>(npos + nkw));
    for (Py_ssize_t i = 0; i < npos; ++i) flat[static_cast<size_t>(i)] = PyTuple_GET_ITEM(args, i);
    Ref names;
    if (nkw) {
      names = check(PyTuple_New(nkw));
      Py_ssize_t pos = 0, k = 0;
      PyObject *key, *value;
      while (PyDict_Next(kwargs, &pos, &key, &value)) {
        PyTuple_SET_ITEM(names.get(), k, Py_NewRef(key));
        flat[static_cast<size_t>(npos + k)] = value;
        ++k;
      }
    }
    Args parsed;
    if (!parse_args(g_init_spec, flat.data(), npos, names.get(), parsed)) return nullptr;
    return make_timeline(type, parsed[0], parsed[1]);
  });
}

}  // namespace

bool create_type(PyObject* module) {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tl_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tl_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(tl_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(tl_clear)},
      {0, nullptr},
  };
  static std::string name = std::string(kModuleName) + ".Timeline";
  static PyType_Spec spec{name.c_str(), sizeof(TimelineObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  Ref type(PyType_FromModuleAndSpec(module, &spec, nullptr));
  if (!type || PyModule_AddObjectRef(module, "Timeline", type.get()) < 0) return false;
  types::Timeline.set(std::move(type));
  return true;
}

// --- methods -----------------------------------------------------------

namespace {

// The instance a method was called on: the functions in the class can be
// called with any first argument (Timeline.get_as(obj, ...)).
TimelineObject* self_of(Args& a, const char* method) {
  if (!is_timeline(a.self)) {
    PyErr_Format(PyExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to a '%.100s' object",
                 method, timeline_type() ? timeline_type()->tp_name : "Timeline", Py_TYPE(a.self)->tp_name);
    throw PyError{};
  }
  return reinterpret_cast<TimelineObject*>(a.self);
}

PyObject* m_build(Args& a) {
  Ref steps = make_steps(a[1], a[2]);
  Ref table = check(call_method(a.self, "calculate_accessors", steps, a[0]));
  return call(a.self, table, a[3]).release();
}

PyObject* m_calculate_accessors(Args& a) { return calculate_accessors(a[0], a[1]).release(); }

PyObject* m_get_as(Args& a) { return get_as(self_of(a, "get_as"), a[0]).release(); }

// A series whose index is tz-naive datetimes matches no step of a tz-aware
// timeline; re-indexing would silently give all zeros.
void refuse_naive(PyObject* series, PyObject* starts) {
  Ref starts_tz = getattr(starts, "tz");
  if (!starts_tz) {
    PyErr_Clear();
    return;
  }
  if (starts_tz.get() == Py_None) return;
  Ref index = check(getattr(series, "index"));
  Ref cls = pandas_attr("DatetimeIndex");
  int is = PyObject_IsInstance(index.get(), cls.get());
  if (is < 0) throw PyError{};
  if (!is || PyObject_Length(index.get()) == 0) return;
  Ref tz = check(getattr(index, "tz"));
  if (tz.get() != Py_None) return;
  Ref name = check(getattr(series, "name"));
  Ref r = check(PyObject_Repr(name.get()));
  PyErr_Format(PyExc_ValueError,
               "dataset %U has a time-zone-naive index; its timestamps must be time-zone aware to be "
               "aligned to the timeline",
               r.get());
  throw PyError{};
}

PyObject* m_align_dataset(Args& a) {
  Ref starts = overridable(self_of(a, "align_dataset")) ? check(call_method(a.self, "get_as", a[1]))
                                                        : get_as(self_of(a, "align_dataset"), a[1]);
  refuse_naive(a[0], starts.get());
  Ref fill = floating(0.0);
  return call_method(a[0], "reindex", starts, kw("fill_value", fill)).release();
}

PyObject* m_group_index(Args& a) { return group_index(self_of(a, "group_index"), a[0], a[1]).release(); }
PyObject* m_group_values(Args& a) { return group_values(self_of(a, "group_values"), a[0], a[1]).release(); }
PyObject* m_group_by(Args& a) { return group_by(self_of(a, "group_by"), a[0], a[1], a[2]).release(); }
PyObject* m_build_condition_mask(Args& a) {
  return build_condition_mask(self_of(a, "build_condition_mask"), a[0], a[1]).release();
}
PyObject* m_get_condition_mask(Args& a) {
  return get_condition_mask(self_of(a, "get_condition_mask"), a[0], a[1]).release();
}
PyObject* m_match_time_condition(Args& a) {
  return match_time_condition(self_of(a, "match_time_condition"), a[0], nullptr).release();
}
PyObject* m_match_month(Args& a) {
  return match_time_condition(self_of(a, "_match_month"), a[0], "MonthCondition").release();
}
PyObject* m_match_dow(Args& a) {
  return match_time_condition(self_of(a, "_match_dow"), a[0], "DayOfWeekCondition").release();
}
PyObject* m_match_tod(Args& a) {
  return match_time_condition(self_of(a, "_match_tod"), a[0], "TimeOfDayCondition").release();
}
PyObject* m_match_exclude_holidays(Args& a) {
  return match_time_condition(self_of(a, "_match_exclude_holidays"), a[0], "ExcludeHolidaysCondition")
      .release();
}
PyObject* m_match_and(Args& a) {
  return match_time_condition(self_of(a, "_match_and"), a[0], "AndCondition").release();
}
PyObject* m_match_or(Args& a) {
  return match_time_condition(self_of(a, "_match_or"), a[0], "OrCondition").release();
}
PyObject* m_match_not(Args& a) {
  return match_time_condition(self_of(a, "_match_not"), a[0], "NotCondition").release();
}

constexpr const char* kMask = "npt.NDArray[np.bool_]";

#define ZZ_EVALUATOR(n, f, ann)                                                           \
  FunctionSpec {                                                                          \
    .name = n, .impl = f, .params = {{.name = "c", .annotation = ann}}, .returns = kMask, \
    .binding = Binding::Method                                                            \
  }

FunctionSpec g_methods[] = {
    {.name = "build",
     .impl = m_build,
     .params = {{.name = "tz", .annotation = "datetime.tzinfo", .kw_only = true},
                {.name = "start_time", .annotation = "datetime.datetime", .kw_only = true},
                {.name = "end_time", .annotation = "datetime.datetime", .kw_only = true},
                {.name = "holidays", .annotation = "Sequence[HolidayOccurrence]", .kw_only = true}},
     .returns = "Self",
     .binding = Binding::ClassMethod},
    {.name = "calculate_accessors",
     .impl = m_calculate_accessors,
     .params = {{.name = "timeseries", .annotation = "pd.DatetimeIndex"},
                {.name = "local_tz", .annotation = "datetime.tzinfo"}},
     .returns = "pd.DataFrame",
     .binding = Binding::StaticMethod},
    {.name = "get_as",
     .impl = m_get_as,
     .params = {{.name = "resolution", .annotation = "Resolution"}},
     .returns = "pd.DatetimeIndex",
     .binding = Binding::Method},
    {.name = "align_dataset",
     .impl = m_align_dataset,
     .params = {{.name = "series", .annotation = "pd.Series"},
                {.name = "resolution", .annotation = "Resolution"}},
     .returns = "pd.Series",
     .binding = Binding::Method},
    {.name = "group_index",
     .impl = m_group_index,
     .params = {{.name = "index", .annotation = "pd.DatetimeIndex"},
                {.name = "resolution", .annotation = "Resolution"}},
     .returns = "DataFrameGroupBy",
     .binding = Binding::Method},
    {.name = "group_values",
     .impl = m_group_values,
     .params = {{.name = "series", .annotation = "pd.Series"},
                {.name = "resolution", .annotation = "Resolution"}},
     .returns = "SeriesGroupBy",
     .binding = Binding::Method},
    {.name = "group_by",
     .impl = m_group_by,
     .params = {{.name = "series", .annotation = "pd.Series"},
                {.name = "resolution", .annotation = "Resolution"},
                {.name = "agg_func", .annotation = "Callable[[SeriesGroupBy], pd.Series]"}},
     .returns = "pd.Series",
     .binding = Binding::Method},
    {.name = "build_condition_mask",
     .impl = m_build_condition_mask,
     .params = {{.name = "series", .annotation = "pd.Series"},
                {.name = "condition", .annotation = "Condition"}},
     .returns = kMask,
     .binding = Binding::Method},
    {.name = "get_condition_mask",
     .impl = m_get_condition_mask,
     .params = {{.name = "index", .annotation = "pd.DatetimeIndex"},
                {.name = "condition", .annotation = "TimeCondition"}},
     .returns = kMask,
     .binding = Binding::Method},
    {.name = "match_time_condition",
     .impl = m_match_time_condition,
     .params = {{.name = "condition", .annotation = "TimeCondition"}},
     .returns = kMask,
     .binding = Binding::Method},
    ZZ_EVALUATOR("_match_month", m_match_month, "MonthCondition"),
    ZZ_EVALUATOR("_match_dow", m_match_dow, "DayOfWeekCondition"),
    ZZ_EVALUATOR("_match_tod", m_match_tod, "TimeOfDayCondition"),
    ZZ_EVALUATOR("_match_exclude_holidays", m_match_exclude_holidays, "ExcludeHolidaysCondition"),
    ZZ_EVALUATOR("_match_and", m_match_and, "AndCondition"),
    ZZ_EVALUATOR("_match_or", m_match_or, "OrCondition"),
    ZZ_EVALUATOR("_match_not", m_match_not, "NotCondition"),
};
#undef ZZ_EVALUATOR

}  // namespace

bool attach_methods(PyObject* d) {
  PyObject* type = types::Timeline.get();
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "native class Timeline was not created");
    return false;
  }
  for (FunctionSpec& spec : g_methods)
    if (!add_function(type, spec, d, "Timeline")) return false;
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  return true;
}

}  // namespace zz::engine::timeline

// The Timeline object: its three fields, construction, the data the fast
// paths derive from its accessor table, period starts and alignment.
#include <algorithm>
#include <cstring>
#include <utility>

#include "_engine/engine.h"
#include "_engine/state.h"
#include "_engine/timeline/calendar.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/function.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::engine::timeline {

// Implements the Python type whose instances hold either a ready accessor table or just the steps
// and zone from which table() makes one on first need. derived() and with_instants() read a row
// count and, where the index is strictly increasing zone-aware instants, an int64 array that
// positions_of() and same_steps() compare against. get_as() turns period numbering into a cached
// index of period starts, to which align_dataset reindexes. m_build chooses between the two forms;
// in the shared form the derived data lives in a SharedCalendar kept alive through t->shared.
// create_type has to run before attach_methods, which installs the methods and records the
// constructor slots m_build compares with.
PyTypeObject* timeline_type() { return reinterpret_cast<PyTypeObject*>(types::Timeline.get()); }
bool is_timeline(PyObject* o) { return timeline_type() && PyObject_TypeCheck(o, timeline_type()); }

Ref resolution_columns_list(PyObject* resolution) {
  return getitem(global("_RESOLUTION_ACCESSORS"), resolution);
}

// An empty result stands both for a resolution without columns and for a column name that is not a
// str, so a caller cannot tell the two apart.
std::vector<std::string> resolution_columns(PyObject* resolution) {
  Ref cols = resolution_columns_list(resolution);
  Ref seq = check(PySequence_Fast(cols.get(), "accessor columns must be a sequence"));
  std::vector<std::string> out;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* c = PySequence_Fast_GET_ITEM(seq.get(), i);
    if (!PyUnicode_Check(c)) return {};  // the literal path deals with it
    // The returned buffer belongs to the string object, so the name is copied into `out`. Encoding
    // fails for a str with lone surrogates, and that error is raised rather than treated as a
    // non-literal name.
    const char* s = PyUnicode_AsUTF8(c);
    if (!s) throw PyError{};
    out.emplace_back(s);
  }
  return out;
}

namespace {

// as_unit("ns") of a coarser index without the pandas objects: the ticks
// times `scale`, NaT kept; false where a stamp is out of the nanosecond
// range (as_unit's OutOfBoundsDatetime).
bool scaled_to_ns(const IndexTicks& ticks, Ref& out_array) {
  const int64_t scale = ticks.unit->nanos;
  npy_intp n = ticks.size;
  Ref out = check(PyArray_SimpleNew(1, &n, NPY_INT64));
  const int64_t* v = ticks.data;
  auto* o = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  // Division truncates toward zero, so a tick within these bounds can be multiplied without
  // overflow. With scale 1000 they are -9223372036854775 and 9223372036854775; one tick further
  // would leave int64.
  const int64_t lo = INT64_MIN / scale, hi = INT64_MAX / scale;
  for (npy_intp i = 0; i < n; ++i) {
    // NaT has to be tested before the range: its value lies below `lo`, so a single missing stamp
    // would otherwise refuse the whole index.
    if (v[i] == INT64_MIN) {
      o[i] = INT64_MIN;
      continue;
    }
    if (v[i] < lo || v[i] > hi) return false;
    o[i] = v[i] * scale;
  }
  out_array = std::move(out);
  return true;
}

}  // namespace

// Gives the stamps of a zone-aware DatetimeIndex as int64 nanoseconds since the epoch in UTC.
// pandas stores aware stamps in UTC, so the result does not depend on the zone. False means a
// naive index, another type or stamps that cannot be read this way; out_array is then left as it
// was.
bool instants(PyObject* index, Ref& out_array) {
  if (!is_instance(index, pd("DatetimeIndex").get())) return false;
  Ref dtype = attr(index, names::dtype);
  if (!is_instance(dtype.get(), pd("DatetimeTZDtype").get())) return false;
  if (IndexTicks ticks = index_ticks(index)) {
    if (ticks.unit->nanos != 1) return scaled_to_ns(ticks, out_array);
    out_array = std::move(ticks.array);
    return true;
  }
  // Reached only when the ticks could not be read directly: pandas converts the index and the
  // reading is tried once more on the result.
  Ref ns;
  try {
    ns = call_method(index, "as_unit", str("ns"));
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
  IndexTicks ticks = index_ticks(ns.get());
  if (!ticks) return false;
  out_array = std::move(ticks.array);
  return true;
}

// Nothing checks the dtype here: the array must hold int64, as those from instants() do. The
// pointer is borrowed and is valid only while some reference keeps the array alive.
const int64_t* array_data(const Ref& a) {
  return static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
}
Py_ssize_t array_size(const Ref& a) { return PyArray_SIZE(reinterpret_cast<PyArrayObject*>(a.get())); }

// Gives the timeline's derived data, creating it on first use. For a timeline on a shared calendar
// m_build has already set the pointer, so this returns at once and does not force the table to be
// made.
Derived& derived(TimelineObject* t) {
  if (t->derived) return *t->derived;
  auto d = std::make_unique<Derived>();
  // A failed length leaves rows at -1. No array size equals that, so with_instants() then finds
  // the timeline not canonical and the callers fall back to their other paths.
  d->rows = PyObject_Length(table(t));
  // A table without a length is kept as such; an interrupt is not.
  if (d->rows < 0) clear_refusal();
  // Reading the table ran Python code; should that have derived the data
  // already, keep the first.
  if (!t->derived) t->derived = d.release();
  return *t->derived;
}

// Fills in `canonical` and `utc` once per Derived. Canonical means that the index is readable as
// instants, strictly increasing and as long as the table, so an instant identifies at most one row
// and that row can be found by search.
Derived& with_instants(TimelineObject* t) {
  Derived& d = derived(t);
  if (d.instants_done) return d;
  // A table without an index has no instants to read: no error of ours.
  Ref index;
  // The plain C call leaves `index` null on error instead of throwing, which lets a table without
  // an index end up as merely not canonical.
  if (t->accessors)
    index = Ref(PyObject_GetAttrString(t->accessors, "index"));
  else
    index = table_index(t);
  bool canonical = false;
  std::vector<int64_t> utc;
  if (!index) {
    clear_refusal();
  } else {
    Ref arr;
    if (instants(index.get(), arr)) {
      const Py_ssize_t n = array_size(arr);
      const int64_t* v = array_data(arr);
      bool increasing = true;
      // Strict comparison also rejects duplicates: 10, 20, 20 stops at the third value. An empty
      // index passes and is canonical with an empty `utc` if the table has no rows.
      for (Py_ssize_t i = 1; i < n && increasing; ++i) increasing = v[i] > v[i - 1];
      if (increasing && n == d.rows) {
        canonical = true;
        utc.assign(v, v + n);
      }
    }
  }
  // As in derived(): the first reading stays.
  if (!d.instants_done) {
    d.instants_done = true;
    d.canonical = canonical;
    d.utc = std::move(utc);
  }
  return d;
}

// Null for a timeline that owns its derived data. Otherwise the pointer refers into the shared
// calendar and stays valid as long as the timeline holds it.
const CompactCalendar* compact_of(TimelineObject* t) { return t->shared ? &(*t->shared)->calendar : nullptr; }

// Returns a borrowed reference owned by the timeline. With a shared calendar the first call pays
// for building the whole table, so paths that need just the index use table_index() instead.
PyObject* table(TimelineObject* t) {
  if (t->accessors) return t->accessors;
  // After tl_clear these fields are null, so a timeline still reached during garbage collection
  // raises here instead of passing null on to the computation.
  if (!t->steps || !t->tz) {
    PyErr_SetString(PyExc_RuntimeError, "the timeline has been cleared");
    throw PyError{};
  }
  // The table Timeline.build would have made: the same computation, now.
  Ref frame = calculate_accessors(t->steps, t->tz);
  // Making it ran Python code: should another thread have made one
  // meanwhile, the first stays.
  if (!t->accessors) t->accessors = frame.release();
  return t->accessors;
}

Ref table_index(TimelineObject* t) {
  // Without a table, converting the steps to the zone gives the index alone, since tz_convert
  // changes the zone and not the instants. A cleared timeline goes through table() as well, which
  // raises the error for it.
  if (t->accessors || !t->steps || !t->tz) return getattr(table(t), "index");
  if (!t->index) {
    Ref local = call_method(t->steps, "tz_convert", t->tz);
    // Checked again because tz_convert ran Python code that may have filled the field; the index
    // stored first is kept, so callers see one object.
    if (!t->index) t->index = local.release();
  }
  return Ref::borrow(t->index);
}

// Finds the row of each stamp of `index`. False means that the positions cannot be given this way
// and `pos` is not to be used; a stamp that matches no step is no failure but gets -1.
bool positions_of(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos) {
  Derived& d = with_instants(t);
  if (!d.canonical) return false;
  Ref arr;
  if (!instants(index, arr)) return false;
  return positions_of_instants(t, array_data(arr), array_size(arr), pos);
}

bool positions_of_instants(TimelineObject* t, const int64_t* v, Py_ssize_t m, std::vector<int64_t>& pos) {
  Derived& d = with_instants(t);
  if (!d.canonical) return false;
  // Every entry starts as not found, and the loops below write only the matches. With steps 10,
  // 20, 30 the stamps 20, 25, 30 give 1, -1, 2.
  pos.assign(static_cast<size_t>(m), -1);
  const auto& u = d.utc;
  bool sorted = true;
  // Equal neighbours still count as sorted, since the merge below copes with repeats.
  for (npy_intp i = 1; i < m && sorted; ++i) sorted = v[i] >= v[i - 1];
  if (sorted) {
    // One pass over both arrays. `j` stays on a matched step instead of moving past it, so a
    // repeated stamp gets the same row again.
    size_t j = 0;
    for (npy_intp i = 0; i < m; ++i) {
      while (j < u.size() && u[j] < v[i]) ++j;
      if (j < u.size() && u[j] == v[i]) pos[static_cast<size_t>(i)] = static_cast<int64_t>(j);
    }
  } else {
    for (npy_intp i = 0; i < m; ++i) {
      // Unsorted stamps are each looked up by binary search, which relies on `utc` being strictly
      // increasing; lower_bound gives the first step not before the stamp, so equality still has
      // to be tested.
      auto it = std::lower_bound(u.begin(), u.end(), v[i]);
      if (it != u.end() && *it == v[i]) pos[static_cast<size_t>(i)] = it - u.begin();
    }
  }
  return true;
}

// True only when `index` holds exactly the timeline's instants in the same order. Zones are not
// compared: the same instants shown in another zone also match.
bool same_steps(TimelineObject* t, PyObject* index) {
  Derived& d = with_instants(t);
  if (!d.canonical) return false;
  // steps_index holds a reference to the remembered index, so its address cannot be taken over by
  // a different object while it is compared here.
  if (index == d.steps_index.get()) return true;
  Ref arr;
  if (!instants(index, arr) || array_size(arr) != static_cast<Py_ssize_t>(d.utc.size())) return false;
  // The sizes are known to be equal at this point. An empty vector skips memcmp because its data()
  // may be null.
  const bool same =
      d.utc.empty() || std::memcmp(array_data(arr), d.utc.data(), d.utc.size() * sizeof(int64_t)) == 0;
  // Not remembered in a shared calendar: it would keep a caller's index,
  // whose values the caller may yet change, for other timelines to trust.
  if (same && !t->shared) d.steps_index = Ref::borrow(index);
  return same;
}

// Gives the index of the first step of each period and keeps it per resolution in the cache. Rows
// come from the period numbering when periods() provides one, and otherwise from pandas' duplicate
// detection on the table.
Ref get_as(TimelineObject* t, PyObject* resolution) {
  PyObject* hit = PyDict_GetItemWithError(t->cache, resolution);
  if (hit) return Ref::borrow(hit);
  // A null result means either a missing key or a failed hash or comparison, and only the error
  // indicator tells them apart.
  if (PyErr_Occurred()) throw PyError{};
  Ref cols_list = resolution_columns_list(resolution);
  Ref index = table_index(t);
  Ref result;
  const Periods* p = periods(t, resolution_columns(resolution));
  if (p) {
    // The steps at the periods' first rows (in row order: the periods are
    // numbered by first appearance). A run of consecutive rows is taken as
    // a slice, which keeps the index's freq as pandas' boolean selection of
    // such a run does.
    const auto& f = p->first;
    // Row numbers ascend, so the span equals the count only for a run without gaps. Rows 5, 6, 7
    // give 7 - 5 + 1 = 3 and become the slice 5:8; rows 0, 24, 48 give 49 against 3 and are taken
    // by position.
    if (f.empty() || f.back() - f.front() + 1 == static_cast<int64_t>(f.size())) {
      Ref start = integer(f.empty() ? 0 : f.front());
      Ref stop = integer(f.empty() ? 0 : f.back() + 1);
      Ref run = check(PySlice_New(start.get(), stop.get(), nullptr));
      result = getitem(index.get(), run.get());
    } else if (!(result = take_steps_fast(index.get(), f))) {
      Ref positions = int64_array(f);
      result = getitem(index.get(), positions.get());
    }
  } else {
    // A real list is needed because pandas reads a tuple inside the brackets as one key, not as a
    // selection of columns.
    Ref cols = check(PySequence_List(cols_list.get()));
    Ref sub = getitem(table(t), cols.get());
    // duplicated() marks the rows that repeat an earlier combination of column values, so its
    // inverse keeps the first row of each period.
    Ref dup = call_method(sub.get(), "duplicated");
    Ref keep = check(PyNumber_Invert(dup.get()));
    result = getitem(index.get(), keep.get());
  }
  // Computing ran Python code, during which another thread may have stored
  // its own (equal) index: the first one stored is the one every caller gets.
  PyObject* stored = PyDict_SetDefault(t->cache, resolution, result.get());
  if (!stored) throw PyError{};
  // SetDefault returns a reference borrowed from the cache; the caller gets one of its own.
  return Ref::borrow(stored);
}

namespace {

int tl_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* t = reinterpret_cast<TimelineObject*>(self);
  Py_VISIT(t->accessors);
  Py_VISIT(t->holidays);
  Py_VISIT(t->cache);
  Py_VISIT(t->steps);
  Py_VISIT(t->tz);
  Py_VISIT(t->index);
  Py_VISIT(t->cut_probes);
  // An instance of a heap type owns a reference to its type. Without this visit the collector
  // could not account for it, and cycles through the class would not be freed.
  Py_VISIT(Py_TYPE(self));
  return 0;
}
// Py_CLEAR sets a field to null before dropping its reference, so code run by a finalizer sees an
// empty field and not a dying object.
int tl_clear(PyObject* self) {
  auto* t = reinterpret_cast<TimelineObject*>(self);
  Py_CLEAR(t->accessors);
  Py_CLEAR(t->holidays);
  Py_CLEAR(t->cache);
  Py_CLEAR(t->steps);
  Py_CLEAR(t->tz);
  Py_CLEAR(t->index);
  Py_CLEAR(t->cut_probes);
  return 0;
}
void tl_dealloc(PyObject* self) {
  // Has to come before the fields are torn down, or a collection started by one of the releases
  // could traverse a half-destroyed object.
  PyObject_GC_UnTrack(self);
  auto* t = reinterpret_cast<TimelineObject*>(self);
  tl_clear(self);
  // With a shared calendar, `derived` points inside it and must not be deleted separately: giving
  // up the shared_ptr is enough, and the last holder frees both. Only a timeline without one owns
  // its Derived.
  if (t->shared) {
    delete t->shared;
    t->shared = nullptr;
  } else {
    delete t->derived;
  }
  t->derived = nullptr;
  // The type is read before tp_free, as the object's memory is gone afterwards, and released last
  // because tp_free is called through it.
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Returns a new object, or null with a Python error set. `accessors` may be null; the caller must
// then set `steps` and `tz` before anything asks for the table. `holidays` must not be null.
PyObject* make_timeline(PyTypeObject* type, PyObject* accessors, PyObject* holidays) {
  Ref cache(PyDict_New());
  if (!cache) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  auto* t = reinterpret_cast<TimelineObject*>(self);
  t->accessors = Py_XNewRef(accessors);
  t->holidays = Py_NewRef(holidays);
  t->cache = cache.release();
  t->derived = nullptr;
  t->shared = nullptr;
  t->steps = nullptr;
  t->tz = nullptr;
  t->index = nullptr;
  t->cut_probes = nullptr;
  return self;
}

// Serves only to parse the constructor's arguments in tl_new, hence no impl.
FunctionSpec g_init_spec{.name = "Timeline",
                         .impl = nullptr,
                         .params = {{.name = "_accessors", .annotation = "pd.DataFrame"},
                                    {.name = "holidays", .annotation = "Sequence[HolidayOccurrence]"}}};

PyObject* tl_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Args parsed;
    parse_call(g_init_spec, {}, args, kwargs, parsed);
    auto [accessors, holidays] = parsed.unpack<2>();
    return make_timeline(type, accessors, holidays);
  });
}

}  // namespace

void create_type(PyObject* module) {
  // There is no init slot: tl_new consumes the arguments, and object.__init__ tolerates extra ones
  // when a class overrides only __new__.
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(tl_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(tl_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(tl_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(tl_clear)},
      {0, nullptr},
  };
  // The spec keeps a pointer into this string, so it has to live as long as the spec does; both
  // are static.
  static std::string name = std::string(kModuleName) + ".Timeline";
  static PyType_Spec spec{name.c_str(), sizeof(TimelineObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
  Ref type = check(PyType_FromModuleAndSpec(module, &spec, nullptr));
  check_status(PyModule_AddObjectRef(module, "Timeline", type.get()));
  types::Timeline.set(std::move(type));
}

// --- methods -----------------------------------------------------------
//
// The parser has checked `self` (self_type) and the arguments before a body
// runs; each spec stands below its body.

namespace {

TimelineObject* self_of(Args& a) { return reinterpret_cast<TimelineObject*>(a.self); }

constexpr const char* kMask = "npt.NDArray[np.bool_]";
const Param kResolution{.name = "resolution", .annotation = "Resolution"};

FunctionSpec method(const char* name, Impl impl, std::vector<Param> params, const char* returns) {
  return FunctionSpec{.name = name,
                      .impl = impl,
                      .params = std::move(params),
                      .returns = returns,
                      .binding = Binding::Method,
                      .self_type = &types::Timeline};
}

// Timeline.calculate_accessors as this module installs it, and the class's
// own construction (an __init__ or __new__ set on the class replaces them).
StaticRef g_calculate_accessors;
newfunc g_own_new = nullptr;
initproc g_own_init = nullptr;

PyObject* m_build(Args& a) {
  auto [tz, start_time, end_time, holidays] = a.unpack<4>();
  Ref steps = make_steps(start_time, end_time);
  // The class itself with its own calculate_accessors and construction gets
  // the calendar of these steps and zone, shared with the other timelines of
  // the same ones; the timeline makes its table only when a path needs it.
  Ref accessors_fn = getattr(a.self, "calculate_accessors");
  auto* type = reinterpret_cast<PyTypeObject*>(a.self);
  // A subclass, a replaced calculate_accessors or a changed constructor would be bypassed by the
  // direct construction below, so any of them sends the call down the ordinary path. Identity is a
  // sufficient test because attach_methods recorded these same values from the class.
  const bool own = a.self == types::Timeline.get() && accessors_fn.get() == g_calculate_accessors.get() &&
                   type->tp_new == g_own_new && type->tp_init == g_own_init;
  std::shared_ptr<SharedCalendar> calendar = own ? shared_calendar(steps.get(), tz) : nullptr;
  if (!calendar) {
    Ref table = call(accessors_fn, steps, tz);
    // Calls the class that build was invoked on, so a subclass gets its own constructor and an
    // instance of its own type.
    return call(a.self, table, holidays).release();
  }
  Ref result = check(make_timeline(type, nullptr, holidays));
  auto* t = reinterpret_cast<TimelineObject*>(result.get());
  // Prefers the calendar's own steps, so timelines sharing it refer to one index object; those
  // just made serve when the calendar keeps none.
  t->steps = Py_NewRef(calendar->steps ? calendar->steps.get() : steps.get());
  t->tz = Py_NewRef(tz);
  // Taken before the shared_ptr is moved from on the next line. Moving transfers ownership without
  // relocating the calendar, so the address stays valid.
  t->derived = &calendar->derived;
  t->shared = new std::shared_ptr<SharedCalendar>(std::move(calendar));
  return result.release();
}
FunctionSpec s_build{
    .name = "build",
    .impl = m_build,
    .params = {{.name = "tz", .annotation = "datetime.tzinfo", .kw_only = true},
               {.name = "start_time", .annotation = "datetime.datetime", .kw_only = true},
               {.name = "end_time", .annotation = "datetime.datetime", .kw_only = true},
               {.name = "holidays", .annotation = "Sequence[HolidayOccurrence]", .kw_only = true}},
    .returns = "Self",
    .binding = Binding::ClassMethod};

PyObject* m_calculate_accessors(Args& a) {
  auto [timeseries, local_tz] = a.unpack<2>();
  return calculate_accessors(timeseries, local_tz).release();
}
FunctionSpec s_calculate_accessors{.name = "calculate_accessors",
                                   .impl = m_calculate_accessors,
                                   .params = {{.name = "timeseries", .annotation = "pd.DatetimeIndex"},
                                              {.name = "local_tz", .annotation = "datetime.tzinfo"}},
                                   .returns = "pd.DataFrame",
                                   .binding = Binding::StaticMethod};

PyObject* m_get_as(Args& a) {
  auto [resolution] = a.unpack<1>();
  return get_as(self_of(a), resolution).release();
}
FunctionSpec s_get_as = method("get_as", m_get_as, {kResolution}, "pd.DatetimeIndex");

// A series whose index is tz-naive datetimes matches no step of a tz-aware
// timeline; re-indexing would silently give all zeros.
void refuse_naive(PyObject* series, PyObject* starts) {
  Ref starts_tz(PyObject_GetAttrString(starts, "tz"));
  // An overriding get_as may return something without a tz; the check is then skipped and reindex
  // deals with the value.
  if (!starts_tz) {
    clear_refusal();
    return;
  }
  if (starts_tz.get() == Py_None) return;
  Ref index = getattr(series, "index");
  Ref cls = pd("DatetimeIndex");
  int is = PyObject_IsInstance(index.get(), cls.get());
  if (is < 0) throw PyError{};
  // An empty index has no stamps that could fail to match, so it is let through even when naive.
  if (!is || PyObject_Length(index.get()) == 0) return;
  Ref tz = getattr(index, "tz");
  if (tz.get() != Py_None) return;
  Ref name = getattr(series, "name");
  // The repr is made beforehand because %U takes a str object, while a series name can be any
  // object or None.
  Ref r = check(PyObject_Repr(name.get()));
  PyErr_Format(PyExc_ValueError,
               "dataset %U has a time-zone-naive index; its timestamps must be time-zone aware to be "
               "aligned to the timeline",
               r.get());
  throw PyError{};
}

PyObject* m_align_dataset(Args& a) {
  auto [series, resolution] = a.unpack<2>();
  TimelineObject* t = self_of(a);
  // Where the method may be overridden, get_as is looked up on the object, so that the override
  // decides the period starts; otherwise the direct call saves the lookup.
  Ref starts = overridable(t) ? call_method(a.self, "get_as", resolution) : get_as(t, resolution);
  refuse_naive(series, starts.get());
  Ref fill = floating(0.0);
  // Reindexing goes by label: period starts the series lacks become 0.0, and stamps of the series
  // that are no period start are dropped.
  return call_method(series, "reindex", starts, kw("fill_value", fill)).release();
}
FunctionSpec s_align_dataset =
    method("align_dataset", m_align_dataset, {{.name = "series", .annotation = "pd.Series"}, kResolution},
           "pd.Series");

PyObject* m_group_index(Args& a) {
  auto [index, resolution] = a.unpack<2>();
  return group_index(self_of(a), index, resolution).release();
}
FunctionSpec s_group_index =
    method("group_index", m_group_index, {{.name = "index", .annotation = "pd.DatetimeIndex"}, kResolution},
           "DataFrameGroupBy");

PyObject* m_group_values(Args& a) {
  auto [series, resolution] = a.unpack<2>();
  return group_values(self_of(a), series, resolution).release();
}
FunctionSpec s_group_values =
    method("group_values", m_group_values, {{.name = "series", .annotation = "pd.Series"}, kResolution},
           "SeriesGroupBy");

PyObject* m_group_by(Args& a) {
  auto [series, resolution, agg_func] = a.unpack<3>();
  return group_by(self_of(a), series, resolution, agg_func).release();
}
FunctionSpec s_group_by = method("group_by", m_group_by,
                                 {{.name = "series", .annotation = "pd.Series"},
                                  kResolution,
                                  {.name = "agg_func", .annotation = "Callable[[SeriesGroupBy], pd.Series]"}},
                                 "pd.Series");

PyObject* m_build_condition_mask(Args& a) {
  auto [series, condition] = a.unpack<2>();
  return build_condition_mask(self_of(a), series, condition).release();
}
FunctionSpec s_build_condition_mask = method(
    "build_condition_mask", m_build_condition_mask,
    {{.name = "series", .annotation = "pd.Series"}, {.name = "condition", .annotation = "Condition"}}, kMask);

PyObject* m_get_condition_mask(Args& a) {
  auto [index, condition] = a.unpack<2>();
  return get_condition_mask(self_of(a), index, condition).release();
}
FunctionSpec s_get_condition_mask = method("get_condition_mask", m_get_condition_mask,
                                           {{.name = "index", .annotation = "pd.DatetimeIndex"},
                                            {.name = "condition", .annotation = "TimeCondition"}},
                                           kMask);

PyObject* m_match_time_condition(Args& a) {
  auto [condition] = a.unpack<1>();
  // Passes no class name, whereas the evaluators below each name the class to evaluate as.
  return match_time_condition(self_of(a), condition, nullptr).release();
}
FunctionSpec s_match_time_condition = method("match_time_condition", m_match_time_condition,
                                             {{.name = "condition", .annotation = "TimeCondition"}}, kMask);

// The evaluator of one condition class: its parameter's annotation names
// the class the body evaluates the argument as.
template <const char* kClass>
PyObject* m_evaluator(Args& a) {
  auto [c] = a.unpack<1>();
  return match_time_condition(self_of(a), c, kClass).release();
}
FunctionSpec evaluator(const char* name, Impl impl, const char* cls) {
  return method(name, impl, {{.name = "c", .annotation = cls}}, kMask);
}
// Named arrays rather than literals, because a string literal cannot be a template argument for
// m_evaluator.
constexpr char kMonth[] = "MonthCondition", kDow[] = "DayOfWeekCondition", kTod[] = "TimeOfDayCondition",
               kHolidays[] = "ExcludeHolidaysCondition", kAnd[] = "AndCondition", kOr[] = "OrCondition",
               kNot[] = "NotCondition";
FunctionSpec s_match_month = evaluator("_match_month", m_evaluator<kMonth>, kMonth);
FunctionSpec s_match_dow = evaluator("_match_dow", m_evaluator<kDow>, kDow);
FunctionSpec s_match_tod = evaluator("_match_tod", m_evaluator<kTod>, kTod);
FunctionSpec s_match_exclude_holidays =
    evaluator("_match_exclude_holidays", m_evaluator<kHolidays>, kHolidays);
FunctionSpec s_match_and = evaluator("_match_and", m_evaluator<kAnd>, kAnd);
FunctionSpec s_match_or = evaluator("_match_or", m_evaluator<kOr>, kOr);
FunctionSpec s_match_not = evaluator("_match_not", m_evaluator<kNot>, kNot);

// attach_methods installs exactly what is listed here, so a new spec has no effect until it is
// added. The pointers refer to objects of static storage and stay valid.
FunctionSpec* const g_methods[] = {
    &s_build,
    &s_calculate_accessors,
    &s_get_as,
    &s_align_dataset,
    &s_group_index,
    &s_group_values,
    &s_group_by,
    &s_build_condition_mask,
    &s_get_condition_mask,
    &s_match_time_condition,
    &s_match_month,
    &s_match_dow,
    &s_match_tod,
    &s_match_exclude_holidays,
    &s_match_and,
    &s_match_or,
    &s_match_not,
};

}  // namespace

void attach_methods(PyObject* d) {
  PyObject* type = types::Timeline.get();
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "native class Timeline was not created");
    throw PyError{};
  }
  for (FunctionSpec* spec : g_methods) add_function(type, *spec, d, "Timeline");
  // Can be read only after the loop has installed the method. m_build fetches the attribute in the
  // same way and compares it with this one by identity.
  g_calculate_accessors.set(getattr(type, "calculate_accessors"));
  // Discards cached attribute lookups on the type, so that none made before the methods were added
  // is used again.
  PyType_Modified(reinterpret_cast<PyTypeObject*>(type));
  // Setting __new__ or __init__ on the class from Python later changes these slots, which is how
  // m_build notices it.
  g_own_new = reinterpret_cast<PyTypeObject*>(type)->tp_new;
  g_own_init = reinterpret_cast<PyTypeObject*>(type)->tp_init;
}

}  // namespace zz::engine::timeline

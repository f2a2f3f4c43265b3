// The accessor table in C++: the zone is asked for its UTC offset about once
// a day and bisected where it changed; every other field is integer calendar
// arithmetic on the local instant. Inputs the arithmetic does not cover go
// through the literal pandas computation.
#include "_engine/timeline/calendar.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"
#include "common/vectorise.h"

namespace zz::engine::timeline {
namespace {

// Offsets are sampled at instants at most this far apart (or at adjacent
// instants); bisection finds the changes in between. No zone of the
// database changes its offset and back again within a day, so no change
// hides between two samples.
constexpr int64_t kSampleSpan = 12 * kNanosPerHour;

// The columns of the accessor table, in the table's order. The fast path
// writes them into one 2-D array per element type, a column being one row
// of its block (the layout a DataFrame keeps them in); utc is the index's
// own datetime array.
enum class Block { I64, I32, Utc, Obj };
struct Column {
  const char* name;
  Block block;
  int row;  // in its block
};
constexpr Column kColumns[] = {
    {"iso_year", Block::I64, 0}, {"week", Block::I64, 1},   {"day_of_week", Block::I64, 2},
    {"year", Block::I32, 0},     {"month", Block::I32, 1},  {"day", Block::I32, 2},
    {"hour", Block::I32, 3},     {"minute", Block::I32, 4}, {"utc_offset", Block::I64, 3},
    {"utc", Block::Utc, 0},      {"date", Block::Obj, 0},
};
constexpr int row_of(std::string_view name) {
  for (const Column& c : kColumns)
    if (name == c.name) return c.row;
  return -1;
}
constexpr npy_intp rows_in(Block b) {
  npy_intp n = 0;
  for (const Column& c : kColumns) n += c.block == b;
  return n;
}

// `count` new references to `o` at once (the slots of a run of rows).
void add_references(PyObject* o, Py_ssize_t count) {
#ifdef Py_GIL_DISABLED
  for (Py_ssize_t k = 0; k < count; ++k) Py_INCREF(o);
#else
  Py_SET_REFCNT(o, Py_REFCNT(o) + count);
#endif
}

// What earlier tables showed of a zone's offsets: runs of instants (UTC ns,
// inclusive ends) over which the zone keeps one offset, sorted and
// disjoint, for each zone object (a ZoneInfo is immutable, and the zone
// module hands out one object per key). A run is recorded only where its
// rows were at most kSampleSpan apart, so it rests on the same assumption
// as the sampling itself: no offset changes and back between two samples.
struct KnownRun {
  int64_t from, to, offset;
};
struct ZoneMemo {
  PyObject* tz;  // a strong reference, dropped when the memo is evicted
  std::vector<KnownRun> runs;
};
constexpr size_t kMaxZoneMemos = 16;
std::vector<ZoneMemo> g_zone_memos;

ZoneMemo* memo_of(PyObject* tz) {
  for (ZoneMemo& m : g_zone_memos)
    if (m.tz == tz) return &m;
  return nullptr;
}

// The offset a memo knows at `utc`, or false.
bool known_offset(const ZoneMemo& m, int64_t utc, int64_t& offset) {
  auto it = std::upper_bound(m.runs.begin(), m.runs.end(), utc,
                             [](int64_t x, const KnownRun& r) { return x < r.from; });
  if (it == m.runs.begin()) return false;
  --it;
  if (utc > it->to) return false;
  offset = it->offset;
  return true;
}

// Adds the runs of a finished table (instants ordered) to the zone's memo.
void remember_offsets(PyObject* tz, const int64_t* utc, const int64_t* off, npy_intp n) {
  if (n == 0) return;
  ZoneMemo* m = memo_of(tz);
  if (!m) {
    if (g_zone_memos.size() >= kMaxZoneMemos) {
      Py_DECREF(g_zone_memos.front().tz);
      g_zone_memos.erase(g_zone_memos.begin());
    }
    g_zone_memos.push_back(ZoneMemo{Py_NewRef(tz), {}});
    m = &g_zone_memos.back();
  }
  std::vector<KnownRun> runs = m->runs;
  for (npy_intp i = 0; i < n;) {
    npy_intp j = i + 1;
    while (j < n && off[j] == off[i] &&
           static_cast<uint64_t>(utc[j]) - static_cast<uint64_t>(utc[j - 1]) <= uint64_t{kSampleSpan})
      ++j;
    runs.push_back(KnownRun{utc[i], utc[j - 1], off[i]});
    i = j;
  }
  std::sort(runs.begin(), runs.end(), [](const KnownRun& a, const KnownRun& b) { return a.from < b.from; });
  std::vector<KnownRun> merged;
  for (const KnownRun& r : runs) {
    if (!merged.empty() && r.from <= merged.back().to) {
      if (r.offset != merged.back().offset) {
        // Two readings disagree: forget what is known rather than guess.
        m->runs.clear();
        return;
      }
      merged.back().to = std::max(merged.back().to, r.to);
    } else {
      merged.push_back(r);
    }
  }
  m->runs = std::move(merged);
}

// Local-minus-UTC offsets (ns) at given instants for one zone.
class OffsetSource {
 public:
  OffsetSource(PyObject* tz, bool fixed) : tz_(tz), fixed_(fixed) {}

  int64_t at(int64_t utc_ns) {
    if (fixed_) {
      if (!have_fixed_) {
        Ref delta = call_method(tz_, "utcoffset", Py_None);
        fixed_value_ = delta_ns(delta.get());
        have_fixed_ = true;
      }
      return fixed_value_;
    }
    int64_t known;
    if (const ZoneMemo* m = memo_of(tz_); m && known_offset(*m, utc_ns, known)) return known;
    // Transitions fall on whole seconds, so the microsecond floor of the
    // instant is on the same side of every one of them.
    const int64_t us = floor_div(utc_ns, kNanosPerMicro);
    Ref dt = utc_wall_clock(us, tz_);
    if (!dt) {  // not for nanosecond instants, which lie in years 1677 to 2262
      PyErr_SetString(PyExc_OverflowError, "date value out of range");
      throw PyError{};
    }
    Ref local = call_method(tz_, "fromutc", dt);
    if (!PyDateTime_Check(local.get())) {
      PyErr_SetString(PyExc_TypeError, "fromutc() returned a non-datetime");
      throw PyError{};
    }
    PyObject* l = local.get();
    const int64_t local_us = wall_microseconds(l);
    return (local_us - us) * kNanosPerMicro;
  }

 private:
  static int64_t delta_ns(PyObject* delta) {
    if (!PyDelta_Check(delta)) {
      PyErr_SetString(PyExc_TypeError, "utcoffset() did not return a timedelta");
      throw PyError{};
    }
    // A fixed zone's offset: less than a day.
    return delta_microseconds(delta) * kNanosPerMicro;
  }

  PyObject* tz_;
  bool fixed_;
  bool have_fixed_ = false;
  int64_t fixed_value_ = 0;
};

// The data of the numpy array `a` holds.
void* data(const Ref& a) { return PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())); }

template <class T>
ZZ_VECTORISE void fill(T* p, npy_intp n, T v) {
  for (npy_intp i = 0; i < n; ++i) p[i] = v;
}

// Every instant within [lo, hi] and none before the one before it.
ZZ_VECTORISE bool ordered_within(const int64_t* utc, npy_intp n, int64_t lo, int64_t hi) {
  int bad = 0;
  for (npy_intp i = 0; i < n; ++i) bad |= (utc[i] < lo) | (utc[i] > hi);
  for (npy_intp i = 1; i < n; ++i) bad |= utc[i] < utc[i - 1];
  return !bad;
}

// Fills off[a..b] knowing off[a] and off[b]: equal ends are taken to hold
// throughout, different ends are bisected.
void fill_offsets(const int64_t* utc, int64_t* off, OffsetSource& src, int64_t a, int64_t b) {
  while (true) {
    if (off[a] == off[b]) {
      if (b > a + 1) fill(off + a + 1, b - a - 1, off[a]);
      return;
    }
    if (b - a <= 1) return;
    const int64_t mid = a + (b - a) / 2;
    off[mid] = src.at(utc[mid]);
    fill_offsets(utc, off, src, a, mid);
    a = mid;
  }
}

// The ticks per second of an exact DatetimeIndex in UTC of one of the four
// resolutions, or 0 for any other index.
int64_t canonical_index(PyObject* ts) {
  Ref cls = pd("DatetimeIndex");
  if (reinterpret_cast<PyObject*>(Py_TYPE(ts)) != cls.get()) return 0;
  Ref dtype = getattr(ts, "dtype");
  Ref text = check(PyObject_Str(dtype.get()));
  const char* s = PyUnicode_AsUTF8(text.get());
  if (!s) throw PyError{};
  for (const TimeUnit& u : kTimeUnits)
    if (std::string_view(s) == std::string("datetime64[") + u.name + ", UTC]") return u.per_second();
  return 0;
}

Ref accessors_literal(PyObject* ts, PyObject* tz) {
  Ref local = call_method(ts, "tz_convert", tz);
  Ref local_naive = call_method(local.get(), "tz_localize", Py_None);
  Ref utc_naive = call_method(ts, "tz_localize", Py_None);
  Ref iso = call_method(local_naive.get(), "isocalendar");
  Ref int64 = str("int64");
  iso = call_method(iso.get(), "astype", int64);
  Ref d(PyDict_New());
  check(d);
  auto put = [&](const char* name, const Ref& v) {
    check_status(PyDict_SetItemString(d.get(), name, check(v).get()));
  };
  auto iso_col = [&](const char* c) { return call_method(getitem(iso.get(), c).get(), "to_numpy"); };
  put("iso_year", iso_col("year"));
  put("week", iso_col("week"));
  put("day_of_week", iso_col("day"));
  for (const char* f : {"year", "month", "day", "hour", "minute"}) put(f, getattr(local_naive, f));
  // In nanoseconds whatever the steps' unit: (local_naive.asi8 -
  // utc_naive.asi8) * <nanoseconds per tick>. The instants are subtracted,
  // not the datetimes, whose difference pandas checks against its unit's
  // range, which steps at the end of that range leave.
  Ref a = getattr(local_naive, "asi8"), b = getattr(utc_naive, "asi8");
  Ref ticks(PyNumber_Subtract(a.get(), b.get()));
  Ref unit = getattr(local_naive, "unit");
  const TimeUnit* tick = time_unit(unit.get());
  if (!tick) {
    PyErr_Format(PyExc_ValueError, "steps in an unknown unit %R", unit.get());
    throw PyError{};
  }
  Ref scale = check(PyLong_FromLongLong(tick->nanos));
  put("utc_offset", Ref(PyNumber_Multiply(check(ticks).get(), scale.get())));
  put("utc", Ref::borrow(ts));
  put("date", getattr(local_naive, "date"));
  Ref frame = pd("DataFrame");
  return call(frame, d, kw("index", local));
}

// pandas' own block constructors build the frame several times faster than
// a dict of columns (the blocks are exactly the ones the dict would be
// consolidated into); the dict is the fallback when they are missing or do
// not build what the dict builds.
template <class R>
struct FrameMakers {
  R new_block, manager, from_mgr, columns, place64, place32, place_utc, place_obj;
};
Asked<bool> g_frame_blocks;
FrameMakers<StaticRef> g_frame;

// How the 15-minute UTC steps are made. pandas' internal array and index
// constructors take the instants as they are (about ten times faster than
// date_range); where the frequency lives differs between pandas lines (on
// the array, or on the index), so each form is tried once on a small sample
// and kept only when it gives exactly what date_range gives.
enum class StepsForm { DateRange, FreqOnArray, FreqOnIndex };
template <class R>
struct StepMakers {
  R index, array, freq;
};
Asked<StepsForm> g_steps_form;
StepMakers<StaticRef> g_steps;

// Whether the candidate block constructors build what the dict of columns
// builds (defined below, with the blocks of a sample).
bool frame_blocks_hold(const FrameMakers<Ref>& m);

// Looks the frame's block constructors up, checks them, and stores them when
// they hold; any failure (a pandas without them) leaves the public
// constructors to build the table.
bool find_frame_blocks() {
  FrameMakers<Ref> m;
  try {
    Ref blocks = import("pandas.core.internals.blocks");
    Ref internals = import("pandas.core.internals");
    Ref libinternals = import("pandas._libs.internals");
    m.new_block = getattr(blocks, "new_block_2d");
    Ref placement_cls = getattr(libinternals, "BlockPlacement");
    m.manager = getattr(internals, "BlockManager");
    m.from_mgr = getattr(pd("DataFrame"), "_from_mgr");
    // Each block's placement: the table positions of its columns, by row.
    auto place = [&](Block b) -> Ref {
      Ref l = check(PyList_New(rows_in(b)));
      for (size_t k = 0; k < std::size(kColumns); ++k) {
        if (kColumns[k].block != b) continue;
        PyList_SET_ITEM(l.get(), kColumns[k].row, check(PyLong_FromSize_t(k)).release());
      }
      Ref arr = call(np("array"), l, kw("dtype", str("intp")));
      return call(placement_cls, arr);
    };
    m.place64 = place(Block::I64);
    m.place32 = place(Block::I32);
    m.place_utc = place(Block::Utc);
    m.place_obj = place(Block::Obj);
    Ref names = check(PyList_New(0));
    for (const Column& c : kColumns) check_status(PyList_Append(names.get(), str(c.name).get()));
    m.columns = call(pd("Index"), names);
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
  if (!frame_blocks_hold(m)) return false;
  for (auto [kept, found] :
       {std::pair{&g_frame.new_block, &m.new_block}, std::pair{&g_frame.manager, &m.manager},
        std::pair{&g_frame.from_mgr, &m.from_mgr}, std::pair{&g_frame.columns, &m.columns},
        std::pair{&g_frame.place64, &m.place64}, std::pair{&g_frame.place32, &m.place32},
        std::pair{&g_frame.place_utc, &m.place_utc}, std::pair{&g_frame.place_obj, &m.place_obj}})
    kept->set(std::move(*found));
  return true;
}

bool load_internals() {
  if (public_pandas_only()) return false;
  return g_frame_blocks.get(find_frame_blocks);
}

StaticRef g_utc_dtypes[std::size(kTimeUnits)];

// The position of a unit name in kTimeUnits, or -1.
int unit_position(PyObject* name) {
  const TimeUnit* u = time_unit(name);
  return u ? static_cast<int>(u - kTimeUnits) : -1;
}

// The resolution date_range gives the steps. Where it follows its bounds,
// the finer of theirs; otherwise the one resolution it always uses. Which
// of the two holds is asked of date_range once, with bounds in seconds and
// milliseconds.
Asked<int> g_fixed_unit;

// Which unit date_range uses: -1 when it follows its bounds.
int fixed_unit() {
  return g_fixed_unit.get([] {
    Ref ts_cls = pd("Timestamp");
    Ref a = call_method(call(ts_cls, str("2000-01-01"), kw("tz", str("UTC"))).get(), "as_unit", str("s"));
    Ref b = call_method(call(ts_cls, str("2000-01-02"), kw("tz", str("UTC"))).get(), "as_unit", str("ms"));
    Ref probe = call(pd("date_range"), a, b, kw("freq", str("15min")));
    const int got = unit_position(getattr(probe, "unit").get());
    return got == 1 ? -1 : got < 0 ? static_cast<int>(kNanosecondUnit) : got;
  });
}

const TimeUnit& steps_unit(PyObject* start_ts, PyObject* end_ts) {
  if (const int fixed = fixed_unit(); fixed >= 0) return kTimeUnits[fixed];
  const int u = unit_position(getattr(start_ts, "unit").get());
  const int v = unit_position(getattr(end_ts, "unit").get());
  if (u < 0 || v < 0) {
    PyErr_SetString(PyExc_ValueError, "unexpected resolution of a window bound");
    throw PyError{};
  }
  return kTimeUnits[std::max(u, v)];
}

// The unit of a Timestamp made from a datetime.datetime (-1: none of kTimeUnits).
Asked<int> g_datetime_unit;

int datetime_unit() {
  return g_datetime_unit.get([] {
    require_datetime_api();
    Ref probe(PyDateTimeAPI->DateTime_FromDateAndTime(2000, 1, 1, 0, 0, 0, 0, utc_zone(),
                                                      PyDateTimeAPI->DateTimeType));
    check(probe);
    return unit_position(getattr(call(pd("Timestamp"), probe), "unit").get());
  });
}

// The ticks of both bounds in the steps' unit, read from the datetimes
// themselves where that is what converting them to UTC Timestamps in that
// unit gives: exact datetimes in a ZoneInfo or fixed-offset zone (whose
// offsets run no Python code), in years clear of the ends of datetime's
// range (whose conversion to UTC overflows), pandas making microsecond
// Timestamps of them and the steps' unit being microseconds, or nanoseconds
// for instants well inside their range (outside it pandas raises). False
// for anything else, which pandas then converts.
bool plain_bound_ticks(PyObject* start_time, PyObject* end_time, const TimeUnit*& unit, long long& s,
                       long long& e) {
  int64_t t[2];
  Instants instants;
  PyObject* bounds[] = {start_time, end_time};
  for (int k = 0; k < 2; ++k) {
    if (!plain_instant(instants, bounds[k], t[k])) return false;
  }
  constexpr int kUs = kMicrosecondUnit;
  if (datetime_unit() != kUs) return false;
  const int target = fixed_unit() >= 0 ? fixed_unit() : kUs;
  if (target == kUs) {
    s = t[0];
    e = t[1];
  } else if (target == static_cast<int>(kNanosecondUnit)) {
    // About 285 years either side of 1970, inside the nanosecond range.
    constexpr int64_t kSafe = 9'000'000'000'000'000;
    if (t[0] < -kSafe || t[0] > kSafe || t[1] < -kSafe || t[1] > kSafe) return false;
    s = t[0] * kNanosPerMicro;
    e = t[1] * kNanosPerMicro;
  } else {
    return false;
  }
  unit = &kTimeUnits[target];
  return true;
}

// The integer value of a Timestamp in its own resolution.
long long ticks_of(PyObject* ts) {
  Ref m8 = call_method(ts, "to_datetime64");
  Ref v = call_method(m8.get(), "astype", str("int64"));
  const long long r = PyLong_AsLongLong(v.get());
  if (r == -1 && PyErr_Occurred()) throw PyError{};
  return r;
}

PyObject* utc_dtype(const TimeUnit& unit) {
  StaticRef& d = g_utc_dtypes[&unit - kTimeUnits];
  if (!d) {
    d.set(call(pd("DatetimeTZDtype"), str(unit.name), utc_zone()));
  }
  return d.get();
}

// The steps at the instants `values` (an int64 array in `unit`) in the
// internal form `form`, made by `m`.
template <class M>
Ref steps_internal(const M& m, StepsForm form, PyObject* values, const TimeUnit& unit) {
  Ref m8 = call_method(values, "view", str(unit.m8));
  if (form == StepsForm::FreqOnArray) {
    Ref arr = call(m.array.get(), m8, kw("freq", m.freq.get()), kw("dtype", utc_dtype(unit)));
    return call(m.index.get(), arr);
  }
  Ref arr = call(m.array.get(), m8, kw("dtype", utc_dtype(unit)));
  Ref index = call(m.index.get(), arr);
  check_status(PyObject_SetAttrString(index.get(), "_freq", m.freq.get()));
  return index;
}

// Whether `form` made by the candidates `m` gives date_range's index
// (values, dtype, frequency) for two steps from the epoch. An Exception
// means no.
bool steps_form_holds(const StepMakers<Ref>& m, StepsForm form) {
  try {
    Ref values = call(np("array"), list({integer(0).get(), integer(kNanosPerQuarterHour).get()}),
                      kw("dtype", str("int64")));
    Ref got = steps_internal(m, form, values.get(), kTimeUnits[kNanosecondUnit]);
    Ref start = call(pd("Timestamp"), integer(0), kw("tz", str("UTC")));
    Ref expected =
        call(pd("date_range"), kw("start", start), kw("periods", integer(2)), kw("freq", str("15min")));
    return same_form(got.get(), expected.get(), {"dtype", "freq"});
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
}

// The first internal form that holds, its constructors stored only then.
StepsForm find_steps_form() {
  StepMakers<Ref> m;
  try {
    Ref arrays = import("pandas.core.arrays");
    Ref freqs = import("pandas.tseries.frequencies");
    m.index = getattr(pd("DatetimeIndex"), "_simple_new");
    m.array = getattr(getattr(arrays, "DatetimeArray"), "_simple_new");
    m.freq = call(getattr(freqs, "to_offset"), str("15min"));
  } catch (const PyError&) {
    clear_refusal();
    return StepsForm::DateRange;
  }
  for (StepsForm form : {StepsForm::FreqOnArray, StepsForm::FreqOnIndex}) {
    if (!steps_form_holds(m, form)) continue;
    g_steps.index.set(std::move(m.index));
    g_steps.array.set(std::move(m.array));
    g_steps.freq.set(std::move(m.freq));
    return form;
  }
  return StepsForm::DateRange;
}

StepsForm steps_form() {
  if (public_pandas_only()) return StepsForm::DateRange;
  return g_steps_form.get(find_steps_form);
}

// The table from its blocks by the block constructors `m`.
template <class M>
Ref frame_from_blocks(const M& m, const Ref& block64, const Ref& block32, const Ref& block_obj,
                      const Ref& utc_values, const Ref& local) {
  Ref utc2d = call_method(utc_values.get(), "reshape", integer(1), integer(-1));
  Ref b64 = call(m.new_block.get(), block64, m.place64.get());
  Ref b32 = call(m.new_block.get(), block32, m.place32.get());
  Ref butc = call(m.new_block.get(), utc2d, m.place_utc.get());
  Ref bobj = call(m.new_block.get(), block_obj, m.place_obj.get());
  Ref blocks = list({b64.get(), butc.get(), b32.get(), bobj.get()});
  Ref axes = list({m.columns.get(), local.get()});
  Ref mgr = call(m.manager.get(), blocks, axes, kw("verify_integrity", Py_False));
  Ref mgr_axes = getattr(mgr, "axes");
  return call(m.from_mgr.get(), mgr, mgr_axes);
}

// The table from a dict of its columns: the public constructor.
Ref frame_from_columns(const Ref& block64, const Ref& block32, const Ref& block_obj, const Ref& utc_values,
                       const Ref& local) {
  Ref d(PyDict_New());
  check(d);
  for (const Column& c : kColumns) {
    Ref col;
    switch (c.block) {
      case Block::Utc:
        col = utc_values;
        break;
      case Block::I64:
        col = check(PySequence_GetItem(block64.get(), c.row));
        break;
      case Block::I32:
        col = check(PySequence_GetItem(block32.get(), c.row));
        break;
      case Block::Obj:
        col = check(PySequence_GetItem(block_obj.get(), c.row));
        break;
    }
    check_status(PyDict_SetItemString(d.get(), c.name, col.get()));
  }
  Ref frame = pd("DataFrame");
  return call(frame, d, kw("index", local), kw("copy", Py_False));
}

Ref assemble_frame(const Ref& block64, const Ref& block32, const Ref& block_obj, const Ref& utc_values,
                   const Ref& local) {
  if (load_internals()) return frame_from_blocks(g_frame, block64, block32, block_obj, utc_values, local);
  return frame_from_columns(block64, block32, block_obj, utc_values, local);
}

// The instants of an index read for the calendar: in nanoseconds, ordered
// and far enough from the int64 limits for any local reading.
struct StepInstants {
  Ref array;                // the index's own int64 values
  std::vector<int64_t> ns;  // a coarser index's instants, in nanoseconds
  const int64_t* utc = nullptr;
  npy_intp n = 0;
  int64_t scale = 1;  // nanoseconds per tick of the index
};

// False when the literal computation must build the table instead.
bool read_instants(PyObject* ts, int64_t per_second, StepInstants& out) {
  IndexTicks ticks = index_ticks(ts);
  if (!ticks) return false;
  out.n = ticks.size;
  out.utc = ticks.data;
  out.array = std::move(ticks.array);
  // The sampling needs the instants in order; NaT (the smallest int64),
  // unordered indexes and instants whose local reading could leave the
  // int64 range (in nanoseconds) take the literal computation.
  constexpr int64_t kMargin = 2 * kNanosPerDay;
  out.scale = kNanosPerSecond / per_second;
  const int64_t scale = out.scale;
  if (!ordered_within(out.utc, out.n, INT64_MIN / scale + kMargin / scale,
                      INT64_MAX / scale - kMargin / scale))
    return false;
  // A coarser index is read in nanoseconds, the unit of the offsets too.
  if (scale != 1) {
    out.ns.resize(static_cast<size_t>(out.n));
    for (npy_intp i = 0; i < out.n; ++i) out.ns[static_cast<size_t>(i)] = out.utc[i] * scale;
    out.utc = out.ns.data();
  }
  return true;
}

// The local-minus-UTC offsets (ns) of the ordered instants utc[0..n) in `tz`;
// false for an offset with a fraction of a second, which pandas drops (it
// reads offsets in whole seconds): such a zone is left to it.
bool zone_offsets(PyObject* tz, bool fixed, const int64_t* utc, npy_intp n, int64_t* off) {
  if (n == 0) return true;
  OffsetSource src(tz, fixed);
  int64_t prev = 0;
  off[0] = src.at(utc[0]);
  while (prev < n - 1) {
    // The next sample: the last instant at most kSampleSpan after the
    // previous one, or the next instant when they are further apart.
    // (The instants are ordered and far from the int64 limits.)
    const int64_t* past = std::upper_bound(utc + prev + 1, utc + n, utc[prev] + kSampleSpan);
    const int64_t at = std::max<int64_t>(prev + 1, (past - utc) - 1);
    off[at] = src.at(utc[at]);
    fill_offsets(utc, off, src, prev, at);
    prev = at;
  }
  if (!fixed) remember_offsets(tz, utc, off, n);
  for (npy_intp i = 0; i < n; ++i)
    if (off[i] % kNanosPerSecond != 0) return false;
  return true;
}

// The arrays of an accessor table the C++ path computes: one 2-D block per
// element type (a column per row, as a DataFrame keeps them) and a copy of
// the UTC instants.
struct CalendarBlocks {
  Ref block64, block32, block_obj, utc_values;
};

// The calendar blocks of `ts` in `out`; false when the literal computation
// must build the table instead.
bool fast_blocks(PyObject* ts, PyObject* tz, bool fixed, int64_t per_second, CalendarBlocks& out) {
  StepInstants in;
  if (!read_instants(ts, per_second, in)) return false;
  const npy_intp n = in.n;
  const int64_t* utc = in.utc;

  // One 2-D array per element type, rows being columns: the blocks a
  // DataFrame keeps them in.
  npy_intp shape64[2] = {rows_in(Block::I64), n}, shape32[2] = {rows_in(Block::I32), n},
           shape_obj[2] = {rows_in(Block::Obj), n};
  Ref block64(PyArray_SimpleNew(2, shape64, NPY_INT64));
  Ref block32(PyArray_SimpleNew(2, shape32, NPY_INT32));
  Ref block_obj(PyArray_SimpleNew(2, shape_obj, NPY_OBJECT));
  if (!block64 || !block32 || !block_obj) throw PyError{};
  auto* b64 = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block64.get())));
  auto* b32 = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block32.get())));
  int64_t *iso_year = b64 + row_of("iso_year") * n, *week = b64 + row_of("week") * n,
          *dow = b64 + row_of("day_of_week") * n, *off = b64 + row_of("utc_offset") * n;
  int32_t *year = b32 + row_of("year") * n, *month = b32 + row_of("month") * n,
          *day = b32 + row_of("day") * n, *hour = b32 + row_of("hour") * n,
          *minute = b32 + row_of("minute") * n;
  auto** date_slots =
      static_cast<PyObject**>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block_obj.get())));

  if (!zone_offsets(tz, fixed, utc, n, off)) return false;

  struct DayInfo {
    DayFields f;
    PyObject* date;  // owned by `owned_dates`
  };
  std::unordered_map<int64_t, DayInfo> day_cache;
  std::vector<Ref> owned_dates;
  // Rows in runs of one local day: the date fields are the day's, the time
  // of day the offset from its midnight. The object array starts with NULL
  // slots (which numpy reads as None and frees as nothing); a failure leaves
  // no partial table, since the frame is made after the loop.
  for (npy_intp i = 0; i < n;) {
    const int64_t days = floor_div(utc[i] + off[i], kNanosPerDay);
    const int64_t day_start = days * kNanosPerDay;
    auto it = day_cache.find(days);
    if (it == day_cache.end()) {
      DayInfo di{day_fields(days), nullptr};
      Ref date(PyDate_FromDate(di.f.y, di.f.m, di.f.d));
      check(date);
      di.date = date.get();
      owned_dates.push_back(std::move(date));
      it = day_cache.emplace(days, di).first;
    }
    const DayFields& info = it->second.f;
    PyObject* date = it->second.date;
    npy_intp j = i;
    for (; j < n; ++j) {
      const int64_t in_day = utc[j] + off[j] - day_start;
      if (static_cast<uint64_t>(in_day) >= static_cast<uint64_t>(kNanosPerDay)) break;
      // Minutes of the day (below 1440) first: the rest is 32-bit arithmetic.
      const auto m = static_cast<int32_t>(in_day / kNanosPerMinute);
      hour[j] = m / int32_t{kMinutesPerHour};
      minute[j] = m % int32_t{kMinutesPerHour};
    }
    fill(iso_year + i, j - i, info.iso_y);
    fill(week + i, j - i, info.iso_w);
    fill(dow + i, j - i, info.dow);
    fill(year + i, j - i, info.y);
    fill(month + i, j - i, info.m);
    fill(day + i, j - i, info.d);
    for (npy_intp k = i; k < j; ++k) date_slots[k] = date;
    add_references(date, j - i);
    i = j;
  }

  // The utc column is a copy, so that writing into the table never reaches
  // the caller's index.
  Ref ts_array = getattr(ts, "array");
  out.utc_values = call_method(ts_array.get(), "copy");
  out.block64 = std::move(block64);
  out.block32 = std::move(block32);
  out.block_obj = std::move(block_obj);
  return true;
}

// The compact calendar of `ts` in `out`; false when it does not cover the
// steps (offsets of a fraction of a second, days far apart).
bool compact_blocks(PyObject* ts, PyObject* tz, bool fixed, int64_t per_second, CompactCalendar& out) {
  StepInstants in;
  if (!read_instants(ts, per_second, in)) return false;
  const npy_intp n = in.n;
  const int64_t* utc = in.utc;
  std::vector<int64_t> off(static_cast<size_t>(n));
  if (!zone_offsets(tz, fixed, utc, n, off.data())) return false;
  constexpr int64_t kMaxOffset = int64_t{INT32_MAX} * kNanosPerSecond;
  int64_t lo = 0, hi = -1;
  for (npy_intp i = 0; i < n; ++i) {
    const int64_t o = off[static_cast<size_t>(i)];
    if (o > kMaxOffset || o < -kMaxOffset) return false;
    const int64_t day = floor_div(utc[i] + o, kNanosPerDay);
    if (i == 0 || day < lo) lo = day;
    if (i == 0 || day > hi) hi = day;
  }
  // Days without a step still get their fields, so the steps must cover
  // most of their days.
  const int64_t days = n ? hi - lo + 1 : 0;
  if (days > n + 2) return false;

  npy_intp len = n, shape_days[2] = {kDayFieldCount, static_cast<npy_intp>(days)};
  Ref day_row(PyArray_SimpleNew(1, &len, NPY_INT32)), minute_of_day(PyArray_SimpleNew(1, &len, NPY_INT16)),
      offset(PyArray_SimpleNew(1, &len, NPY_INT32)), per_day(PyArray_SimpleNew(2, shape_days, NPY_INT32));
  if (!day_row || !minute_of_day || !offset || !per_day) throw PyError{};
  auto* rows = static_cast<int32_t*>(data(day_row));
  auto* minutes = static_cast<int16_t*>(data(minute_of_day));
  auto* seconds = static_cast<int32_t*>(data(offset));
  auto* fields = static_cast<int32_t*>(data(per_day));
  for (int64_t k = 0; k < days; ++k) {
    const DayFields f = day_fields(lo + k);
    const int64_t values[kDayFieldCount] = {f.y, f.m, f.d, f.iso_y, f.iso_w, f.dow};
    for (int c = 0; c < kDayFieldCount; ++c) fields[c * days + k] = static_cast<int32_t>(values[c]);
  }
  for (npy_intp i = 0; i < n; ++i) {
    const int64_t o = off[static_cast<size_t>(i)];
    const int64_t local = utc[i] + o;
    const int64_t day = floor_div(local, kNanosPerDay);
    rows[i] = static_cast<int32_t>(day - lo);
    minutes[i] = static_cast<int16_t>((local - day * kNanosPerDay) / kNanosPerMinute);
    seconds[i] = static_cast<int32_t>(o / kNanosPerSecond);
  }
  out.day_row = std::move(day_row);
  out.minute_of_day = std::move(minute_of_day);
  out.offset = std::move(offset);
  out.per_day = std::move(per_day);
  out.first_day = lo;
  out.days = days;
  out.rows = n;
  return true;
}

// The zone kinds the fast path reads: a ZoneInfo, or a fixed datetime.timezone.
bool fast_zone(PyObject* tz, bool& fixed) {
  fixed = Py_IS_TYPE(tz, fixed_zone_type());
  return fixed || Py_IS_TYPE(tz, zoneinfo_type());
}

bool frame_blocks_hold(const FrameMakers<Ref>& m) {
  require_datetime_api();
  try {
    // A sample of two steps, its blocks computed as for any table.
    Ref start = call(pd("Timestamp"), integer(0), kw("tz", str("UTC")));
    Ref steps =
        call(pd("date_range"), kw("start", start), kw("periods", integer(2)), kw("freq", str("15min")));
    CalendarBlocks b;
    if (!fast_blocks(steps.get(), utc_zone(), true, kTimeUnits[kNanosecondUnit].per_second(), b))
      return false;
    Ref got = frame_from_blocks(m, b.block64, b.block32, b.block_obj, b.utc_values, steps);
    Ref expected = frame_from_columns(b.block64, b.block32, b.block_obj, b.utc_values, steps);
    Ref same_dtypes = call_method(getattr(got, "dtypes").get(), "equals", getattr(expected, "dtypes"));
    Ref same_index = call_method(getattr(got, "index").get(), "equals", getattr(expected, "index"));
    return Py_IS_TYPE(got.get(), Py_TYPE(expected.get())) && same_dtypes.get() == Py_True &&
           same_index.get() == Py_True && call_method(got.get(), "equals", expected).get() == Py_True;
  } catch (const PyError&) {
    clear_refusal();
    return false;
  }
}

}  // namespace

Ref pandas_forms() {
  const StepsForm form = steps_form();
  Ref d = check(PyDict_New());
  check_status(PyDict_SetItemString(d.get(), "frame_blocks", load_internals() ? Py_True : Py_False));
  check_status(PyDict_SetItemString(d.get(), "steps_freq_on_array",
                                    form == StepsForm::FreqOnArray ? Py_True : Py_False));
  check_status(PyDict_SetItemString(d.get(), "steps_freq_on_index",
                                    form == StepsForm::FreqOnIndex ? Py_True : Py_False));
  return d;
}

bool date_to_days(PyObject* o, int64_t& days) {
  require_datetime_api();
  if (!PyDate_CheckExact(o)) return false;
  days = days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
  return true;
}

bool compact_calendar(PyObject* timeseries, PyObject* tz, CompactCalendar& out) {
  require_datetime_api();
  const int64_t per_second = canonical_index(timeseries);
  bool fixed = false;
  return per_second && fast_zone(tz, fixed) && compact_blocks(timeseries, tz, fixed, per_second, out);
}

bool compact_column(const CompactCalendar& c, const std::string& name, ColumnView& out) {
  static constexpr const char* kDayColumns[kDayFieldCount] = {"year",     "month", "day",
                                                              "iso_year", "week",  "day_of_week"};
  out = ColumnView{};
  for (int k = 0; k < kDayFieldCount; ++k) {
    if (name != kDayColumns[k]) continue;
    out.kind = ColumnKind::ByDay;
    out.p32 = static_cast<const int32_t*>(data(c.per_day)) + k * c.days;
    out.rows = static_cast<const int32_t*>(data(c.day_row));
    return true;
  }
  if (name == "hour" || name == "minute") {
    out.kind = name == "hour" ? ColumnKind::Hour : ColumnKind::Minute;
    out.p16 = static_cast<const int16_t*>(data(c.minute_of_day));
    return true;
  }
  if (name == "utc_offset") {
    out.kind = ColumnKind::Scaled;
    out.p32 = static_cast<const int32_t*>(data(c.offset));
    out.scale = kNanosPerSecond;
    return true;
  }
  return false;
}

Ref calculate_accessors(PyObject* timeseries, PyObject* tz) {
  require_datetime_api();
  const int64_t per_second = canonical_index(timeseries);
  bool fixed = false;
  CalendarBlocks blocks;
  if (!per_second || !fast_zone(tz, fixed) || !fast_blocks(timeseries, tz, fixed, per_second, blocks))
    return accessors_literal(timeseries, tz);
  Ref local = call_method(timeseries, "tz_convert", tz);
  return assemble_frame(blocks.block64, blocks.block32, blocks.block_obj, blocks.utc_values, local);
}

Ref take_steps_fast(PyObject* index, const std::vector<int64_t>& positions) {
  const StepsForm form = steps_form();
  if (form == StepsForm::DateRange) return {};
  Ref cls = pd("DatetimeIndex");
  if (reinterpret_cast<PyObject*>(Py_TYPE(index)) != cls.get()) return {};
  IndexTicks ticks = index_ticks(index);
  if (!ticks) return {};
  const auto n = static_cast<int64_t>(ticks.size);
  const int64_t* v = ticks.data;
  npy_intp len = static_cast<npy_intp>(positions.size());
  Ref out(PyArray_SimpleNew(1, &len, NPY_INT64));
  check(out);
  auto* o = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out.get())));
  for (npy_intp k = 0; k < len; ++k) {
    const int64_t p = positions[static_cast<size_t>(k)];
    if (p < 0 || p >= n) return {};
    o[k] = v[p];
  }
  // What the index's __getitem__ builds for an integer array: the values
  // taken, the index's dtype and name, no freq.
  Ref m8 = call_method(out.get(), "view", str(ticks.unit->m8));
  Ref arr = call(g_steps.array.get(), m8, kw("dtype", getattr(index, "dtype")));
  return call(g_steps.index.get(), arr, kw("name", getattr(index, "name")));
}

Ref make_steps(PyObject* start_time, PyObject* end_time) {
  require_datetime_api();
  PyObject* utc = utc_zone();
  const StepsForm form = steps_form();
  const TimeUnit* plain_unit = nullptr;
  long long s = 0, e = 0;
  // date_range takes the start as a Timestamp: made below.
  Ref start_ts;
  if (form == StepsForm::DateRange || !plain_bound_ticks(start_time, end_time, plain_unit, s, e)) {
    Ref start = call_method(start_time, "astimezone", utc);
    Ref end = call_method(end_time, "astimezone", utc);
    Ref ts_cls = pd("Timestamp");
    start_ts = call(ts_cls, start);
    Ref end_ts = call(ts_cls, end);
    plain_unit = &steps_unit(start_ts.get(), end_ts.get());
    // Converted to the steps' resolution first, so that a bound out of its
    // range fails with pandas' OutOfBoundsDatetime, as date_range does.
    Ref unit_name = str(plain_unit->name);
    start_ts = call_method(start_ts.get(), "as_unit", unit_name);
    end_ts = call_method(end_ts.get(), "as_unit", unit_name);
    s = ticks_of(start_ts.get());
    e = ticks_of(end_ts.get());
  }
  const TimeUnit& unit = *plain_unit;
  const int64_t step = kNanosPerQuarterHour / unit.nanos;
  // An end at or before the start gives no step; otherwise every step
  // strictly before the end.
  long long count = 0;
  if (e > s) {
    const unsigned long long span = static_cast<unsigned long long>(e) - static_cast<unsigned long long>(s);
    // Rounded up without adding to the span, which can reach 2^64 - 1.
    count = static_cast<long long>(span / step + (span % step != 0));
  }
  if (form != StepsForm::DateRange) {
    // The steps as date_range would give them (UTC, freq 15min), made
    // directly from the instants.
    npy_intp len = static_cast<npy_intp>(count);
    Ref values(PyArray_SimpleNew(1, &len, NPY_INT64));
    check(values);
    auto* v = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
    // In unsigned arithmetic: k * step alone can pass INT64_MAX when the
    // start is negative, although every step lies before the end.
    for (npy_intp k = 0; k < len; ++k)
      v[k] = static_cast<int64_t>(static_cast<uint64_t>(s) +
                                  static_cast<uint64_t>(k) * static_cast<uint64_t>(step));
    // Read-only, as the steps of a timeline are: timelines of the same
    // window share them.
    PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(values.get()), NPY_ARRAY_WRITEABLE);
    return steps_internal(g_steps, form, values.get(), unit);
  }
  Ref periods = integer(count);
  check(periods);
  Ref freq = str("15min");
  Ref date_range = pd("date_range");
  return call(date_range, kw("start", start_ts), kw("periods", periods), kw("freq", freq));
}

}  // namespace zz::engine::timeline

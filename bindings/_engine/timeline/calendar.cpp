// The accessor table in C++: the zone is asked for its UTC offset about once
// a day and bisected where it changed; every other field is integer calendar
// arithmetic on the local instant. Inputs the arithmetic does not cover go
// through the literal pandas computation.
#include "_engine/timeline/calendar.h"

#include <datetime.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/numpy.h"

namespace zz::engine::timeline {
namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kStep = 15 * kMinute;
// Offsets are sampled at instants at most this far apart (or at adjacent
// instants); bisection finds the changes in between. No zone of the
// database changes its offset and back again within a day, so no change
// hides between two samples.
constexpr int64_t kSampleSpan = 12 * kHour;

StaticRef g_zoneinfo_cls, g_timezone_cls, g_utc;

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

struct Civil {
  int64_t y;
  unsigned m, d;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {m <= 2 ? y + 1 : y, m, d};
}

bool ensure_datetime_api() {
  if (PyDateTimeAPI) return true;
  PyDateTime_IMPORT;
  return PyDateTimeAPI != nullptr;
}

// Local-minus-UTC offsets (ns) at given instants for one zone.
class OffsetSource {
 public:
  OffsetSource(PyObject* tz, bool fixed) : tz_(tz), fixed_(fixed) {}

  int64_t at(int64_t utc_ns) {
    if (fixed_) {
      if (!have_fixed_) {
        Ref delta = check(call_method(tz_, "utcoffset", Py_None));
        fixed_value_ = delta_ns(delta.get());
        have_fixed_ = true;
      }
      return fixed_value_;
    }
    // Transitions fall on whole seconds, so the microsecond floor of the
    // instant is on the same side of every one of them.
    const int64_t us = floor_div(utc_ns, 1000);
    const int64_t days = floor_div(us, 86'400'000'000LL);
    const int64_t us_of_day = us - days * 86'400'000'000LL;
    const Civil c = civil_from_days(days);
    const int64_t secs = us_of_day / 1'000'000;
    Ref dt(PyDateTimeAPI->DateTime_FromDateAndTime(
        static_cast<int>(c.y), static_cast<int>(c.m), static_cast<int>(c.d), static_cast<int>(secs / 3600),
        static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
        static_cast<int>(us_of_day % 1'000'000), tz_, PyDateTimeAPI->DateTimeType));
    check(dt);
    Ref local = check(call_method(tz_, "fromutc", dt));
    if (!PyDateTime_Check(local.get())) {
      PyErr_SetString(PyExc_TypeError, "fromutc() returned a non-datetime");
      throw PyError{};
    }
    PyObject* l = local.get();
    const int64_t local_days =
        days_from_civil(PyDateTime_GET_YEAR(l), PyDateTime_GET_MONTH(l), PyDateTime_GET_DAY(l));
    const int64_t local_us = local_days * 86'400'000'000LL +
                             ((PyDateTime_DATE_GET_HOUR(l) * 60LL + PyDateTime_DATE_GET_MINUTE(l)) * 60LL +
                              PyDateTime_DATE_GET_SECOND(l)) *
                                 1'000'000LL +
                             PyDateTime_DATE_GET_MICROSECOND(l);
    return (local_us - us) * 1000;
  }

 private:
  static int64_t delta_ns(PyObject* delta) {
    if (!PyDelta_Check(delta)) {
      PyErr_SetString(PyExc_TypeError, "utcoffset() did not return a timedelta");
      throw PyError{};
    }
    const int64_t us = (static_cast<int64_t>(PyDateTime_DELTA_GET_DAYS(delta)) * 86400 +
                        PyDateTime_DELTA_GET_SECONDS(delta)) *
                           1'000'000LL +
                       PyDateTime_DELTA_GET_MICROSECONDS(delta);
    return us * 1000;
  }

  PyObject* tz_;
  bool fixed_;
  bool have_fixed_ = false;
  int64_t fixed_value_ = 0;
};

// Fills off[a..b] knowing off[a] and off[b]: equal ends are taken to hold
// throughout, different ends are bisected.
void fill_offsets(const int64_t* utc, std::vector<int64_t>& off, OffsetSource& src, int64_t a, int64_t b) {
  while (true) {
    if (off[a] == off[b]) {
      for (int64_t i = a + 1; i < b; ++i) off[i] = off[a];
      return;
    }
    if (b - a <= 1) return;
    const int64_t mid = a + (b - a) / 2;
    off[mid] = src.at(utc[mid]);
    fill_offsets(utc, off, src, a, mid);
    a = mid;
  }
}

bool is_exact_type(PyObject* o, StaticRef& cache, const char* module, const char* name) {
  if (!cache) {
    Ref mod = check(import(module));
    cache.set(check(getattr(mod, name)));
  }
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == cache.get();
}

bool canonical_index(PyObject* ts) {
  Ref cls = pandas_attr("DatetimeIndex");
  if (reinterpret_cast<PyObject*>(Py_TYPE(ts)) != cls.get()) return false;
  Ref dtype = check(getattr(ts, "dtype"));
  Ref text = check(PyObject_Str(dtype.get()));
  const char* s = PyUnicode_AsUTF8(text.get());
  if (!s) throw PyError{};
  return std::string_view(s) == "datetime64[ns, UTC]";
}

Ref accessors_literal(PyObject* ts, PyObject* tz) {
  Ref local = check(call_method(ts, "tz_convert", tz));
  Ref local_naive = check(call_method(local.get(), "tz_localize", Py_None));
  Ref utc_naive = check(call_method(ts, "tz_localize", Py_None));
  Ref iso = check(call_method(local_naive.get(), "isocalendar"));
  Ref int64 = str("int64");
  iso = check(call_method(iso.get(), "astype", int64));
  Ref d(PyDict_New());
  check(d);
  auto put = [&](const char* name, const Ref& v) {
    check_status(PyDict_SetItemString(d.get(), name, check(v).get()));
  };
  auto iso_col = [&](const char* c) { return call_method(check(getitem(iso.get(), c)).get(), "to_numpy"); };
  put("iso_year", iso_col("year"));
  put("week", iso_col("week"));
  put("day_of_week", iso_col("day"));
  for (const char* f : {"year", "month", "day", "hour", "minute"}) put(f, getattr(local_naive, f));
  Ref a = check(getattr(local_naive, "asi8")), b = check(getattr(utc_naive, "asi8"));
  put("utc_offset", Ref(PyNumber_Subtract(a.get(), b.get())));
  put("utc", Ref::borrow(ts));
  put("date", getattr(local_naive, "date"));
  Ref frame = pandas_attr("DataFrame");
  return check(call(frame, d, kw("index", local)));
}

// pandas' own block constructors build the frame several times faster than
// a dict of columns (the blocks are exactly the ones the dict would be
// consolidated into); the dict is the fallback when they are missing.
struct Internals {
  bool tried = false, ok = false;
};
Internals g_internals;
StaticRef g_new_block, g_block_manager, g_from_mgr, g_columns, g_simple_index, g_simple_array, g_freq,
    g_utc_dtype, g_place64, g_place32, g_place_utc, g_place_obj;

bool load_internals() {
  if (g_internals.tried) return g_internals.ok;
  g_internals.tried = true;
  auto attempt = [&]() -> bool {
    Ref blocks = import("pandas.core.internals.blocks");
    Ref internals = blocks ? import("pandas.core.internals") : Ref();
    Ref libinternals = internals ? import("pandas._libs.internals") : Ref();
    Ref arrays = libinternals ? import("pandas.core.arrays") : Ref();
    Ref freqs = arrays ? import("pandas.tseries.frequencies") : Ref();
    if (!freqs) return false;
    Ref new_block = getattr(blocks, "new_block_2d");
    Ref placement_cls = new_block ? getattr(libinternals, "BlockPlacement") : Ref();
    Ref manager = placement_cls ? getattr(internals, "BlockManager") : Ref();
    Ref frame = manager ? getattr(module_name("pd"), "DataFrame") : Ref();
    Ref from_mgr = frame ? getattr(frame, "_from_mgr") : Ref();
    Ref index_cls = from_mgr ? getattr(module_name("pd"), "DatetimeIndex") : Ref();
    Ref simple_index = index_cls ? getattr(index_cls, "_simple_new") : Ref();
    Ref array_cls = simple_index ? getattr(arrays, "DatetimeArray") : Ref();
    Ref simple_array = array_cls ? getattr(array_cls, "_simple_new") : Ref();
    Ref to_offset = simple_array ? getattr(freqs, "to_offset") : Ref();
    Ref freq = to_offset ? call(to_offset, str("15min")) : Ref();
    Ref dtype_cls = freq ? getattr(module_name("pd"), "DatetimeTZDtype") : Ref();
    Ref tzcls = dtype_cls ? getattr(module_name("datetime"), "timezone") : Ref();
    Ref utc = tzcls ? getattr(tzcls, "utc") : Ref();
    Ref dtype = utc ? call(dtype_cls, str("ns"), utc) : Ref();
    if (!dtype) return false;
    auto place = [&](std::initializer_list<long long> cols) -> Ref {
      Ref l(PyList_New(0));
      if (!l) return l;
      for (long long c : cols)
        if (PyList_Append(l.get(), integer(c).get()) < 0) return Ref();
      Ref arr = call(getattr(module_name("np"), "array"), l, kw("dtype", str("intp")));
      return arr ? call(placement_cls, arr) : arr;
    };
    Ref p64 = place({0, 1, 2, 8}), p32 = place({3, 4, 5, 6, 7}), pu = place({9}), po = place({10});
    if (!p64 || !p32 || !pu || !po) return false;
    Ref names(PyList_New(0));
    for (const char* c : {"iso_year", "week", "day_of_week", "year", "month", "day", "hour", "minute",
                          "utc_offset", "utc", "date"})
      if (!names || PyList_Append(names.get(), str(c).get()) < 0) return false;
    Ref columns = call(getattr(module_name("pd"), "Index"), names);
    if (!columns) return false;
    g_new_block.set(new_block);
    g_block_manager.set(manager);
    g_from_mgr.set(from_mgr);
    g_simple_index.set(simple_index);
    g_simple_array.set(simple_array);
    g_freq.set(freq);
    g_utc_dtype.set(dtype);
    g_columns.set(columns);
    g_place64.set(p64);
    g_place32.set(p32);
    g_place_utc.set(pu);
    g_place_obj.set(po);
    return true;
  };
  g_internals.ok = attempt();
  if (!g_internals.ok) PyErr_Clear();
  return g_internals.ok;
}

Ref assemble_frame(const Ref& block64, const Ref& block32, const Ref& block_obj, const Ref& utc_values,
                   const Ref& local) {
  if (load_internals()) {
    Ref utc2d = check(call_method(utc_values.get(), "reshape", integer(1), integer(-1)));
    Ref b64 = check(call(g_new_block.get(), block64, g_place64.get()));
    Ref b32 = check(call(g_new_block.get(), block32, g_place32.get()));
    Ref butc = check(call(g_new_block.get(), utc2d, g_place_utc.get()));
    Ref bobj = check(call(g_new_block.get(), block_obj, g_place_obj.get()));
    Ref blocks = check(list({b64.get(), butc.get(), b32.get(), bobj.get()}));
    Ref axes = check(list({g_columns.get(), local.get()}));
    Ref mgr = check(call(g_block_manager.get(), blocks, axes, kw("verify_integrity", Py_False)));
    Ref mgr_axes = check(getattr(mgr, "axes"));
    return check(call(g_from_mgr.get(), mgr, mgr_axes));
  }
  static const char* const kNames[11] = {"iso_year", "week",   "day_of_week", "year", "month", "day",
                                         "hour",     "minute", "utc_offset",  "utc",  "date"};
  static const int kRow[11] = {0, 1, 2, 0, 1, 2, 3, 4, 3, -1, 0};
  Ref d(PyDict_New());
  check(d);
  for (int k = 0; k < 11; ++k) {
    Ref col;
    if (k == 9) {
      col = utc_values;
    } else {
      const Ref& block = k == 10 ? block_obj : (k >= 3 && k <= 7) ? block32 : block64;
      col = check(PySequence_GetItem(block.get(), kRow[k]));
    }
    check_status(PyDict_SetItemString(d.get(), kNames[k], col.get()));
  }
  Ref frame = pandas_attr("DataFrame");
  return check(call(frame, d, kw("index", local), kw("copy", Py_False)));
}

Ref accessors_fast(PyObject* ts, PyObject* tz, bool fixed) {
  Ref asi8 = check(getattr(ts, "asi8"));
  Ref utc_arr(PyArray_FROMANY(asi8.get(), NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  check(utc_arr);
  const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(utc_arr.get()));
  const int64_t* utc =
      static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(utc_arr.get())));

  // The sampling needs the instants in order; NaT (the smallest int64),
  // unordered indexes and instants whose local reading could leave the
  // int64 range take the literal computation.
  constexpr int64_t kMargin = 2 * kDay;
  for (npy_intp i = 0; i < n; ++i)
    if (utc[i] < INT64_MIN + kMargin || utc[i] > INT64_MAX - kMargin || (i > 0 && utc[i] < utc[i - 1]))
      return accessors_literal(ts, tz);

  std::vector<int64_t> off(static_cast<size_t>(n));
  if (n > 0) {
    OffsetSource src(tz, fixed);
    int64_t prev = 0;
    off[0] = src.at(utc[0]);
    while (prev < n - 1) {
      // The next sample: the last instant at most kSampleSpan after the
      // previous one, or the next instant when they are further apart.
      int64_t at = prev + 1;
      while (at + 1 < n &&
             static_cast<uint64_t>(utc[at + 1]) - static_cast<uint64_t>(utc[prev]) <= uint64_t{kSampleSpan})
        ++at;
      off[at] = src.at(utc[at]);
      fill_offsets(utc, off, src, prev, at);
      prev = at;
    }
  }

  // One 2-D array per element type, rows being columns: the blocks a
  // DataFrame keeps them in.
  npy_intp shape64[2] = {4, n}, shape32[2] = {5, n}, shape_obj[2] = {1, n};
  Ref block64(PyArray_SimpleNew(2, shape64, NPY_INT64));
  Ref block32(PyArray_SimpleNew(2, shape32, NPY_INT32));
  Ref block_obj(PyArray_SimpleNew(2, shape_obj, NPY_OBJECT));
  if (!block64 || !block32 || !block_obj) throw PyError{};
  auto* b64 = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block64.get())));
  auto* b32 = static_cast<int32_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(block32.get())));
  PyArrayObject* dates = reinterpret_cast<PyArrayObject*>(block_obj.get());
  int64_t *iso_year = b64, *week = b64 + n, *dow = b64 + 2 * n, *offset = b64 + 3 * n;
  int32_t *year = b32, *month = b32 + n, *day = b32 + 2 * n, *hour = b32 + 3 * n, *minute = b32 + 4 * n;
  auto** date_slots = static_cast<PyObject**>(PyArray_DATA(dates));
  // The object array starts with NULL slots, which numpy reads as None; fill
  // every slot before anything can fail halfway and leave a partial table.
  for (npy_intp i = 0; i < n; ++i) {
    Py_INCREF(Py_None);
    date_slots[i] = Py_None;
  }

  struct DayInfo {
    Civil c;
    int64_t iso_y, iso_w, dow;
    PyObject* date;  // owned by `owned_dates`
  };
  std::unordered_map<int64_t, DayInfo> day_cache;
  std::vector<Ref> owned_dates;
  int64_t last_day = INT64_MIN;
  DayInfo* info = nullptr;
  for (npy_intp i = 0; i < n; ++i) {
    const int64_t local = utc[i] + off[i];
    const int64_t days = floor_div(local, kDay);
    if (days != last_day) {
      auto it = day_cache.find(days);
      if (it == day_cache.end()) {
        DayInfo di;
        di.c = civil_from_days(days);
        di.dow = floor_div(days + 3, 7) * -7 + days + 3 + 1;  // 1970-01-01 is a Thursday
        const int64_t thursday = days - (di.dow - 1) + 3;
        const Civil tc = civil_from_days(thursday);
        di.iso_y = tc.y;
        di.iso_w = (thursday - days_from_civil(tc.y, 1, 1)) / 7 + 1;
        Ref date(
            PyDate_FromDate(static_cast<int>(di.c.y), static_cast<int>(di.c.m), static_cast<int>(di.c.d)));
        check(date);
        di.date = date.get();
        owned_dates.push_back(std::move(date));
        it = day_cache.emplace(days, di).first;
      }
      info = &it->second;
      last_day = days;
    }
    const int64_t in_day = local - days * kDay;
    iso_year[i] = info->iso_y;
    week[i] = info->iso_w;
    dow[i] = info->dow;
    year[i] = static_cast<int32_t>(info->c.y);
    month[i] = static_cast<int32_t>(info->c.m);
    day[i] = static_cast<int32_t>(info->c.d);
    hour[i] = static_cast<int32_t>(in_day / kHour);
    minute[i] = static_cast<int32_t>(in_day % kHour / kMinute);
    offset[i] = off[i];
    PyObject* old = date_slots[i];
    Py_INCREF(info->date);
    date_slots[i] = info->date;
    Py_DECREF(old);
  }

  // The utc column is a copy, so that writing into the table never reaches
  // the caller's index.
  Ref ts_array = check(getattr(ts, "array"));
  Ref utc_values = check(call_method(ts_array.get(), "copy"));
  Ref local = check(call_method(ts, "tz_convert", tz));
  return assemble_frame(block64, block32, block_obj, utc_values, local);
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool date_to_days(PyObject* o, int64_t& days) {
  if (!ensure_datetime_api()) throw PyError{};
  if (!PyDate_CheckExact(o)) return false;
  days = days_from_civil(PyDateTime_GET_YEAR(o), PyDateTime_GET_MONTH(o), PyDateTime_GET_DAY(o));
  return true;
}

Ref calculate_accessors(PyObject* timeseries, PyObject* tz) {
  if (!ensure_datetime_api()) throw PyError{};
  if (canonical_index(timeseries)) {
    const bool zone = is_exact_type(tz, g_zoneinfo_cls, "zoneinfo", "ZoneInfo");
    const bool fixed = !zone && is_exact_type(tz, g_timezone_cls, "datetime", "timezone");
    if (zone || fixed) return accessors_fast(timeseries, tz, fixed);
  }
  return accessors_literal(timeseries, tz);
}

Ref make_steps(PyObject* start_time, PyObject* end_time) {
  if (!ensure_datetime_api()) throw PyError{};
  if (!g_utc) g_utc.set(check(getattr(check(getattr(module_name("datetime"), "timezone")), "utc")));
  PyObject* utc = g_utc.get();
  Ref start = check(call_method(start_time, "astimezone", utc));
  Ref end = check(call_method(end_time, "astimezone", utc));
  Ref ts_cls = pandas_attr("Timestamp");
  Ref start_ts = check(call(ts_cls, start));
  Ref end_ts = check(call(ts_cls, end));
  const long long s = PyLong_AsLongLong(check(getattr(start_ts, "value")).get());
  if (s == -1 && PyErr_Occurred()) throw PyError{};
  const long long e = PyLong_AsLongLong(check(getattr(end_ts, "value")).get());
  if (e == -1 && PyErr_Occurred()) throw PyError{};
  // An end at or before the start gives no step; otherwise every step
  // strictly before the end.
  long long count = 0;
  if (e > s) {
    const unsigned long long span = static_cast<unsigned long long>(e) - static_cast<unsigned long long>(s);
    count = static_cast<long long>((span + kStep - 1) / kStep);
  }
  if (load_internals()) {
    // The steps as date_range would give them (UTC, freq 15min), made
    // directly from the instants.
    npy_intp len = static_cast<npy_intp>(count);
    Ref values(PyArray_SimpleNew(1, &len, NPY_INT64));
    check(values);
    auto* v = static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(values.get())));
    for (npy_intp k = 0; k < len; ++k) v[k] = s + k * kStep;
    Ref m8 = check(call_method(values.get(), "view", str("M8[ns]")));
    Ref arr = check(call(g_simple_array.get(), m8, kw("freq", g_freq.get()), kw("dtype", g_utc_dtype.get())));
    return check(call(g_simple_index.get(), arr));
  }
  Ref periods = integer(count);
  check(periods);
  Ref freq = str("15min");
  Ref date_range = pandas_attr("date_range");
  return check(call(date_range, kw("start", start_ts), kw("periods", periods), kw("freq", freq)));
}

}  // namespace zz::engine::timeline

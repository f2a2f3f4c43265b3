// build_timeline: the time zone of the components and the window that the
// requested bounds and the inputs' first and last periods give.
#include <cstdint>
#include <limits>
#include <vector>

#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::engine::timeline {
namespace {

// A period as build_timeline adds it. `delta` is set where adding the
// relativedelta to an exact datetime is adding this timedelta: only days
// and time of day, no absolute fields, no weekday, no leap days, whole
// numbers (what the calendar-free resolutions give).
struct Span {
  Ref first, last, period;
  bool sub_day;
  Ref delta;
  int64_t delta_us = 0;
};

// Aware datetimes read as instants where that is what comparing them in
// UTC gives: exact datetimes in a ZoneInfo or a fixed offset (whose offsets
// run no Python code), in years clear of the ends of datetime's range
// (where the conversion to UTC overflows). Anything else is left to the
// interpreter.
class Clock {
 public:
  Clock() { require_datetime_api(); }

  bool instant(PyObject* dt, int64_t& us) { return plain_instant(instants_, dt, us); }

  // The datetime at instant `us` in `tz` as astimezone(tz) gives it from
  // UTC: the zone's fromutc of the UTC wall clock, the fold included. Empty
  // outside the plain years.
  Ref in_zone(int64_t us, PyObject* tz) const {
    Ref wall = utc_wall_clock(us, tz);
    if (!wall) return {};
    return call_method(tz, "fromutc", wall);
  }

 private:
  Instants instants_;
};

// hasattr(o, name): only an AttributeError means no.
bool has_attr(PyObject* o, const char* name) {
  if (Ref(PyObject_GetAttrString(o, name))) return true;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
  PyErr_Clear();
  return false;
}

bool is_aware(PyObject* dt) {
  Ref off = call_method(dt, "utcoffset");
  return off.get() != Py_None;
}

// a < b. Aware values compare as instants: two values in one zone object
// would otherwise compare by wall clock and miss the fold of the repeated
// hour. Anything else compares as the interpreter does (naive against aware
// raises its TypeError).
bool less(Clock& clock, PyObject* a, PyObject* b) {
  int64_t ta, tb;
  if (clock.instant(a, ta) && clock.instant(b, tb)) return ta < tb;
  if (has_attr(a, "utcoffset") && has_attr(b, "utcoffset") && is_aware(a) && is_aware(b)) {
    Ref ua = call_method(a, "astimezone", utc_zone());
    Ref ub = call_method(b, "astimezone", utc_zone());
    int r = PyObject_RichCompareBool(ua.get(), ub.get(), Py_LT);
    if (r < 0) throw PyError{};
    return r;
  }
  int r = PyObject_RichCompareBool(a, b, Py_LT);
  if (r < 0) throw PyError{};
  return r;
}

// local + period: adding the timedelta where that is what the
// relativedelta adds.
Ref add_period(const Ref& local, const Span& s) {
  if (s.delta && PyDateTime_CheckExact(local.get())) return check(PyNumber_Add(local.get(), s.delta.get()));
  return check(PyNumber_Add(local.get(), s.period.get()));
}

// The end of the period that starts at `ts`, in `tz`. Calendar periods (a
// day or longer) are calendar arithmetic in the zone; shorter ones are added
// in absolute time, so the end never falls before the step across the
// repeated hour of a clock change.
Ref period_end(Clock& clock, PyObject* ts, const Span& s, PyObject* tz) {
  if (s.sub_day) {
    int64_t t;
    if (s.delta && plain_zone(tz) && clock.instant(ts, t))
      if (Ref end = clock.in_zone(t + s.delta_us, tz)) return end;
    Ref u = call_method(ts, "astimezone", utc_zone());
    Ref sum = add_period(u, s);
    return call_method(sum.get(), "astimezone", tz);
  }
  Ref local = call_method(ts, "astimezone", tz);
  return add_period(local, s);
}

bool is_sub_day(PyObject* period) {
  for (const char* f : {"years", "months", "days"}) {
    Ref v = getattr(period, f);
    int nz = PyObject_IsTrue(v.get());
    if (nz < 0) throw PyError{};
    if (nz) return false;
  }
  return true;
}

// Sets s.delta (and s.delta_us) when adding s.period to an exact datetime
// is adding one timedelta: relativedelta's addition is then replace() with
// the datetime's own fields followed by that timedelta.
void plain_delta(Span& s) {
  PyObject* rd = s.period.get();
  if (!Py_IS_TYPE(rd, reinterpret_cast<PyTypeObject*>(global(names::relativedelta)))) return;
  for (const char* f : {"year", "month", "day", "weekday", "hour", "minute", "second", "microsecond"})
    if (getattr(rd, f).get() != Py_None) return;
  // Bounded so that the sum stays far inside timedelta's and datetime's ranges.
  constexpr long long kLimit = 1'000'000;
  long long v[7];
  const char* fields[] = {"years", "months", "leapdays", "days", "hours", "minutes", "seconds"};
  for (int i = 0; i < 7; ++i) {
    Ref x = getattr(rd, fields[i]);
    if (!PyLong_CheckExact(x.get())) return;
    v[i] = PyLong_AsLongLong(x.get());
    if (v[i] == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return;
    }
    if (v[i] > kLimit || v[i] < -kLimit) return;
  }
  Ref micro = getattr(rd, "microseconds");
  if (!PyLong_CheckExact(micro.get())) return;
  const long long us = PyLong_AsLongLong(micro.get());
  if (us == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return;
  }
  if (v[0] || v[1] || v[2] || us > kLimit * kMicrosPerSecond || us < -kLimit * kMicrosPerSecond) return;
  const long long seconds = v[4] * kSecondsPerHour + v[5] * kSecondsPerMinute + v[6];
  s.delta = check(PyDelta_FromDSU(static_cast<int>(v[3]), static_cast<int>(seconds), static_cast<int>(us)));
  s.delta_us = v[3] * kMicrosPerDay + seconds * kMicrosPerSecond + us;
}

Ref to_datetime(PyObject* ts) { return call_method(ts, "to_pydatetime"); }

// The input's index as a DatetimeIndex. One that already is exactly that
// class is read as it is: the constructor would only wrap the same values
// again, and only their first and last instants are read from it.
Ref datetime_index(Ref raw, PyObject* dti) {
  if (Py_TYPE(raw.get()) == reinterpret_cast<PyTypeObject*>(dti)) return raw;
  return call(dti, raw);
}

// The datetime at `seconds` since the epoch in `tz`, as fromtimestamp
// gives it (the zone's fromutc: the fold of a repeated hour included).
Ref datetime_at_second(int64_t seconds, PyObject* tz) {
  Ref stamp = check(PyLong_FromLongLong(seconds));
  Ref args = check(PyTuple_Pack(2, stamp.get(), tz));
  return check(PyDateTimeAPI->DateTime_FromTimestamp(reinterpret_cast<PyObject*>(PyDateTimeAPI->DateTimeType),
                                                     args.get(), nullptr));
}

// The earliest and latest stamps of an exact DatetimeIndex as min() and
// to_pydatetime() give them, read from its instants, where that is plain:
// a ZoneInfo or fixed-offset zone, no NaT, whole seconds, years well inside
// datetime's range. False (nothing set) for anything else, which pandas
// then reads.
bool first_and_last(PyObject* index, PyObject* dti, Ref& first, Ref& last) {
  if (Py_TYPE(index) != reinterpret_cast<PyTypeObject*>(dti)) return false;
  require_datetime_api();
  Ref tz = getattr(index, "tz");
  if (!plain_zone(tz.get())) return false;
  Ref ns;
  if (!instants(index, ns)) return false;
  const auto* v = static_cast<const int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(ns.get())));
  const npy_intp n = PyArray_SIZE(reinterpret_cast<PyArrayObject*>(ns.get()));
  if (n == 0) return false;
  int64_t lo = v[0], hi = v[0];
  for (npy_intp i = 1; i < n; ++i) {
    lo = v[i] < lo ? v[i] : lo;
    hi = v[i] > hi ? v[i] : hi;
  }
  // NaT is the smallest int64 (min() skips it); any other nanosecond
  // instant lies in years 1677 to 2262, well inside datetime's range.
  if (lo == std::numeric_limits<int64_t>::min() || lo % kNanosPerSecond != 0 || hi % kNanosPerSecond != 0)
    return false;
  first = datetime_at_second(lo / kNanosPerSecond, tz.get());
  last = datetime_at_second(hi / kNanosPerSecond, tz.get());
  return true;
}

}  // namespace

Ref build_timeline(PyObject* components, PyObject* inputs, PyObject* holidays, PyObject* start_time,
                   PyObject* end_time) {
  // 1. One time zone for all components.
  Ref zones(PySet_New(nullptr));
  check(zones);
  {
    Ref it = check(PyObject_GetIter(components));
    while (Ref c = Ref(PyIter_Next(it.get())))
      check_status(PySet_Add(zones.get(), getattr(c, "timezone").get()));
    if (PyErr_Occurred()) throw PyError{};
  }
  if (PySet_GET_SIZE(zones.get()) > 1) {
    Ref sorted = check(PySequence_List(zones.get()));
    check_status(PyList_Sort(sorted.get()));
    Ref text = check(PyObject_Repr(sorted.get()));
    PyErr_Format(PyExc_ValueError, "components span multiple timezones: %U", text.get());
    throw PyError{};
  }
  // 2. The zone of the first component (IndexError without one).
  Ref first_component = check(PySequence_GetItem(components, 0));
  Ref tz_text = getattr(first_component, "timezone");
  Ref tz = call(global("timezone_from_str"), tz_text);

  // 3. First and last stamp and period length of every non-empty input.
  std::vector<Span> spans;
  Ref items = call_method(inputs, "items");
  Ref it = check(PyObject_GetIter(items.get()));
  Ref dti = pd("DatetimeIndex");
  while (Ref pair = Ref(PyIter_Next(it.get()))) {
    Ref dataset = check(PySequence_GetItem(pair.get(), 0));
    Ref value = check(PySequence_GetItem(pair.get(), 1));
    Ref index = datetime_index(getattr(value, "index"), dti.get());
    const Py_ssize_t n = PyObject_Length(index.get());
    if (n < 0) throw PyError{};
    if (n == 0) continue;
    Span s;
    if (!first_and_last(index.get(), dti.get(), s.first, s.last)) {
      s.first = to_datetime(call_method(index.get(), "min").get());
      s.last = to_datetime(call_method(index.get(), "max").get());
    }
    Ref resolution = getattr(dataset, "resolution");
    s.period = call_method(resolution.get(), "as_relativedelta");
    s.sub_day = is_sub_day(s.period.get());
    plain_delta(s);
    spans.push_back(std::move(s));
  }
  if (PyErr_Occurred()) throw PyError{};

  Clock clock;
  Ref start, end;
  if (start_time != Py_None && end_time != Py_None) {
    // 4. The requested window, widened by the periods of end steps that
    // overlap it (tested against the requested bounds only).
    start = Ref::borrow(start_time);
    end = Ref::borrow(end_time);
    for (const Span& s : spans) {
      for (PyObject* ts : {s.first.get(), s.last.get()}) {
        Ref ts_end = period_end(clock, ts, s, tz.get());
        if (!(less(clock, ts, end_time) && less(clock, start_time, ts_end.get()))) continue;
        if (less(clock, ts, start.get())) start = Ref::borrow(ts);
        if (less(clock, end.get(), ts_end.get())) end = ts_end;
      }
    }
  } else {
    // 5. The span of the inputs.
    if (spans.empty()) {
      PyErr_SetString(PyExc_ValueError, "cannot build a timeline without inputs or an explicit window");
      throw PyError{};
    }
    for (const Span& s : spans) {
      Ref ts_end = period_end(clock, s.last.get(), s, tz.get());
      if (!start || less(clock, s.first.get(), start.get())) start = s.first;
      if (!end || less(clock, end.get(), ts_end.get())) end = ts_end;
    }
  }
  Ref build = getattr(global("Timeline"), "build");
  return call(build, kw("tz", tz), kw("start_time", start), kw("end_time", end), kw("holidays", holidays));
}

}  // namespace zz::engine::timeline

// build_timeline: the time zone of the components and the window that the
// requested bounds and the inputs' first and last periods give.
#include <cstdint>
#include <limits>
#include <vector>

#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/civil_date.h"
#include "common/numpy.h"

namespace zz::engine::timeline {
namespace {

struct Span {
  Ref first, last, period;
  bool sub_day;
};

Ref utc_zone() {
  Ref dtmod = getattr(global("datetime"), "timezone");
  return getattr(dtmod, "utc");
}

bool is_aware(PyObject* dt) {
  Ref off = call_method(dt, "utcoffset");
  return off.get() != Py_None;
}

// a < b. Aware values compare as instants: two values in one zone object
// would otherwise compare by wall clock and miss the fold of the repeated
// hour. Anything else compares as the interpreter does (naive against aware
// raises its TypeError).
bool less(PyObject* a, PyObject* b) {
  if (PyObject_HasAttrString(a, "utcoffset") && PyObject_HasAttrString(b, "utcoffset") && is_aware(a) &&
      is_aware(b)) {
    Ref utc = utc_zone();
    Ref ua = call_method(a, "astimezone", utc);
    Ref ub = call_method(b, "astimezone", utc);
    int r = PyObject_RichCompareBool(ua.get(), ub.get(), Py_LT);
    if (r < 0) throw PyError{};
    return r;
  }
  int r = PyObject_RichCompareBool(a, b, Py_LT);
  if (r < 0) throw PyError{};
  return r;
}

// The end of the period that starts at `ts`, in `tz`. Calendar periods (a
// day or longer) are calendar arithmetic in the zone; shorter ones are added
// in absolute time, so the end never falls before the step across the
// repeated hour of a clock change.
Ref period_end(PyObject* ts, const Span& s, PyObject* tz) {
  if (s.sub_day) {
    Ref utc = utc_zone();
    Ref u = call_method(ts, "astimezone", utc);
    Ref sum = check(PyNumber_Add(u.get(), s.period.get()));
    return call_method(sum.get(), "astimezone", tz);
  }
  Ref local = call_method(ts, "astimezone", tz);
  return check(PyNumber_Add(local.get(), s.period.get()));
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
  Ref zone_info = getattr(global("zoneinfo"), "ZoneInfo");
  if (Py_TYPE(tz.get()) != reinterpret_cast<PyTypeObject*>(zone_info.get()) &&
      Py_TYPE(tz.get()) != Py_TYPE(PyDateTime_TimeZone_UTC))
    return false;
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
  constexpr int64_t kNsPerSecond = 1'000'000'000;
  if (lo == std::numeric_limits<int64_t>::min() || lo % kNsPerSecond != 0 || hi % kNsPerSecond != 0)
    return false;
  first = datetime_at_second(lo / kNsPerSecond, tz.get());
  last = datetime_at_second(hi / kNsPerSecond, tz.get());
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
    spans.push_back(std::move(s));
  }
  if (PyErr_Occurred()) throw PyError{};

  Ref start, end;
  if (start_time != Py_None && end_time != Py_None) {
    // 4. The requested window, widened by the periods of end steps that
    // overlap it (tested against the requested bounds only).
    start = Ref::borrow(start_time);
    end = Ref::borrow(end_time);
    for (const Span& s : spans) {
      for (PyObject* ts : {s.first.get(), s.last.get()}) {
        Ref ts_end = period_end(ts, s, tz.get());
        if (!(less(ts, end_time) && less(start_time, ts_end.get()))) continue;
        if (less(ts, start.get())) start = Ref::borrow(ts);
        if (less(end.get(), ts_end.get())) end = ts_end;
      }
    }
  } else {
    // 5. The span of the inputs.
    if (spans.empty()) {
      PyErr_SetString(PyExc_ValueError, "cannot build a timeline without inputs or an explicit window");
      throw PyError{};
    }
    for (const Span& s : spans) {
      Ref ts_end = period_end(s.last.get(), s, tz.get());
      if (!start || less(s.first.get(), start.get())) start = s.first;
      if (!end || less(end.get(), ts_end.get())) end = ts_end;
    }
  }
  Ref build = getattr(global("Timeline"), "build");
  return call(build, kw("tz", tz), kw("start_time", start), kw("end_time", end), kw("holidays", holidays));
}

}  // namespace zz::engine::timeline

// Where a component is priced: the caller's window cut to where the
// component applies, and nothing outside it. The timeline is built for that
// part alone (the engine's build_timeline, given the inputs, would widen it
// to the whole period of an input's first or last key and of no other, so
// the bill would depend on which keys lie outside). A period that the
// window cuts is priced whole, over its steps inside the window: its value
// is the one keyed at its first step there or, for the period that the
// window's start cuts, at that period's own start before the window.
#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "logic/logic.h"

// After Python.h, which logic.h brings in.
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::logic {
namespace {

constexpr int64_t kMinute = 60'000'000;
constexpr int64_t kQuarterHour = 15 * kMinute;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

// The periods of the dataset resolutions, finest first.
enum class Period : uint8_t { QuarterHour, Hour, Day, Week, Month, Year };

std::optional<Period> period_of(PyObject* resolution) {
  Ref text = getattr(resolution, "value");
  if (!PyUnicode_Check(text.get())) return std::nullopt;
  constexpr std::pair<const char*, Period> kNames[] = {{"quarter_hourly", Period::QuarterHour},
                                                       {"hourly", Period::Hour},
                                                       {"daily", Period::Day},
                                                       {"weekly", Period::Week},
                                                       {"monthly", Period::Month},
                                                       {"yearly", Period::Year}};
  for (auto [name, period] : kNames)
    if (PyUnicode_CompareWithASCIIString(text.get(), name) == 0) return period;
  return std::nullopt;
}

// More than the longest period of each kind can last (a clock change
// included): keys further back than this from the window cannot lie in
// the period it cuts.
int64_t longest(Period p) {
  switch (p) {
    case Period::QuarterHour:
      return kHour;
    case Period::Hour:
      return 2 * kHour;
    case Period::Day:
      return 2 * kDay;
    case Period::Week:
      return 8 * kDay;
    case Period::Month:
      return 32 * kDay;
    case Period::Year:
      return 367 * kDay;
  }
  return 0;
}

// The calendar reading of an instant in a zone: what tells its periods apart.
struct Local {
  int64_t days;  // the local date, as days since 1970-01-01
  int year, month, day, hour, minute;
  int64_t offset;  // local wall clock minus UTC, in microseconds
};

// The reading of `us` (microseconds since the epoch) in `tz`, as the
// timeline's calendar reads its steps (the zone's fromutc); none outside the
// years a datetime holds after any offset.
std::optional<Local> local_at(int64_t us, PyObject* tz) {
  Ref utc = utc_wall_clock(us, tz);
  if (!utc) return std::nullopt;
  Ref local = call_method(tz, "fromutc", utc);
  if (!PyDateTime_Check(local.get())) {
    PyErr_Format(PyExc_TypeError, "fromutc() must return a datetime, not %.200s",
                 Py_TYPE(local.get())->tp_name);
    throw PyError{};
  }
  PyObject* l = local.get();
  const int64_t wall = wall_microseconds(l);
  return Local{.days = floor_div(wall, kMicrosPerDay),
               .year = PyDateTime_GET_YEAR(l),
               .month = PyDateTime_GET_MONTH(l),
               .day = PyDateTime_GET_DAY(l),
               .hour = PyDateTime_DATE_GET_HOUR(l),
               .minute = PyDateTime_DATE_GET_MINUTE(l),
               .offset = wall - us};
}

// The values that identify the period of kind `p` that `t` lies in: those of
// the timeline's period columns (a quarter hour by its quarter of the hour,
// so that any instant inside it reads the same).
using Key = std::array<int64_t, 6>;
Key key_of(const Local& t, Period p) {
  switch (p) {
    case Period::QuarterHour:
      return {t.year, t.month, t.day, t.hour, t.minute / 15, t.offset};
    case Period::Hour:
      return {t.year, t.month, t.day, t.hour, 0, t.offset};
    case Period::Day:
      return {t.year, t.month, t.day, 0, 0, 0};
    case Period::Week: {
      const DayFields f = day_fields(t.days);
      return {f.iso_y, f.iso_w, 0, 0, 0, 0};
    }
    case Period::Month:
      return {t.year, t.month, 0, 0, 0, 0};
    case Period::Year:
      return {t.year, 0, 0, 0, 0, 0};
  }
  return {};
}

// The start of the quarter hour of `tz` that `us` lies in; `us` itself where
// the zone's offset changed inside that quarter hour (only offsets of odd
// minutes, long past, do).
int64_t quarter_hour_start(int64_t us, PyObject* tz) {
  const auto t = local_at(us, tz);
  if (!t) return us;
  const int64_t into = us + t->offset - floor_div(us + t->offset, kQuarterHour) * kQuarterHour;
  if (into == 0) return us;
  const auto begun = local_at(us - into, tz);
  if (!begun || key_of(*begun, Period::QuarterHour) != key_of(*t, Period::QuarterHour)) return us;
  return us - into;
}

// a later than b: instants when both are aware, otherwise the interpreter's
// comparison (which refuses naive against aware).
bool later(PyObject* a, PyObject* b) {
  int64_t ta, tb;
  if (PyDateTime_Check(a) && PyDateTime_Check(b) && Instants().read(a, ta) && Instants().read(b, tb))
    return ta > tb;
  int r = PyObject_RichCompareBool(a, b, Py_GT);
  check_status(r);
  return r != 0;
}

}  // namespace

std::pair<Ref, Ref> component_window(PyObject* component, PyObject* tz, PyObject* start, PyObject* end) {
  require_datetime_api();
  Ref from = getattr(component, "applicable_from");
  Ref to = getattr(component, "applicable_to");
  Ref s = Ref::borrow(start), e = Ref::borrow(end);
  if (from.get() != Py_None && later(from.get(), start)) s = from;
  if (to.get() != Py_None && later(end, to.get())) e = to;
  // An empty window stays empty.
  if (!later(e.get(), s.get())) return {s, e};
  // The steps lie on the quarter hours: a start inside one takes it in whole
  // (one outside the years a datetime holds after any offset stays as it is).
  const Instant at = bound_instant(s.get(), "start_time");
  const int64_t begun = quarter_hour_start(at.us, tz);
  if (begun == at.us && at.ns == 0) return {s, e};
  if (Ref snapped = utc_wall_clock(begun, utc_zone())) s = std::move(snapped);
  return {std::move(s), std::move(e)};
}

Py_ssize_t cut_period_key(PyObject* instants, PyObject* starts, const std::vector<Instant>& periods,
                          PyObject* tz, PyObject* resolution, const char* argument, PyObject* dataset) {
  require_datetime_api();
  const auto period = period_of(resolution);
  if (periods.empty() || !period) return -1;
  const Instant f = periods.front();
  const auto at_first = local_at(f.us, tz);
  if (!at_first) return -1;
  const Key cut = key_of(*at_first, *period);
  // The keys that may lie in the cut period, latest first: those of the
  // period are the latest run of them.
  auto keys = instants_of(instants);
  std::vector<Py_ssize_t> near;
  Py_ssize_t at_first_step = -1;
  for (size_t i = 0; i < keys.size(); ++i) {
    const Instant& k = keys[i];
    if (k == f) at_first_step = static_cast<Py_ssize_t>(i);
    // Periods begin on whole microseconds.
    if (k.ns == 0 && k < f && f.us - k.us <= longest(*period)) near.push_back(static_cast<Py_ssize_t>(i));
  }
  std::sort(near.begin(), near.end(), [&](Py_ssize_t a, Py_ssize_t b) { return keys[b] < keys[a]; });
  Py_ssize_t earliest = -1;
  for (Py_ssize_t i : near) {
    const auto t = local_at(keys[i].us, tz);
    if (!t || key_of(*t, *period) != cut) break;
    earliest = i;
  }
  if (earliest < 0) return -1;
  // Only a key at the period's own start gives its value; one inside it is
  // no period start, and lies outside the window.
  const auto before = local_at(keys[earliest].us - 1, tz);
  if (!before || key_of(*before, *period) == cut) return -1;
  if (at_first_step >= 0) {
    Ref own = stamp_of(keys[earliest], tz);
    Ref text = check(PyObject_Str(resolution));
    refuse(PyExc_ValueError, argument, dataset,
           "gives the %U period from %S twice: at its start and at %S, where the window starts; give one "
           "value",
           text.get(), own.get(), check(PySequence_GetItem(starts, 0)).get());
  }
  return earliest;
}

Ref at_first_start(PyObject* index, Py_ssize_t position, PyObject* starts) {
  Ref first = check(PySequence_GetItem(starts, 0));
  Ref inserted = call_method(index, "insert", integer(position), first);
  return call_method(inserted.get(), "delete", integer(position + 1));
}

Ref with_cut_period(PyObject* series, Py_ssize_t position, PyObject* starts) {
  return call_method(series, "set_axis", at_first_start(getattr(series, "index").get(), position, starts));
}

}  // namespace zz::logic

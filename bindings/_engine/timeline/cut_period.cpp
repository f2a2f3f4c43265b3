// The period a window cuts: where the timeline's first step is not the start
// of its period of a resolution, that period's own start on the local
// calendar, and a timeline of one step there at which the pipeline reads the
// period's time conditions (cut_period_probe in timeline.h).
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "_engine/state.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/time_units.h"

namespace zz::engine::timeline {
namespace {

// What one period of a resolution spans: the finest local reading among its
// accessor columns.
enum class Span : uint8_t { None, Minute, Hour, Day, Week, Month, Year };

Span span_of(const std::vector<std::string>& cols) {
  static constexpr std::pair<const char*, Span> kFinestFirst[] = {
      {"minute", Span::Minute}, {"hour", Span::Hour},   {"day", Span::Day},
      {"week", Span::Week},     {"month", Span::Month}, {"year", Span::Year},
  };
  for (const auto& [name, span] : kFinestFirst)
    if (std::find(cols.begin(), cols.end(), name) != cols.end()) return span;
  return Span::None;
}

// The first row's reading of column `name`; false where the column holds
// no integers.
bool first_reading(TimelineObject* t, const char* name, int64_t& out) {
  ColumnView v;
  if (!column_view(t, name, v)) return false;
  out = v[0];
  return true;
}

// Whether the first step reads as the first local minute of its period of
// `span` (00:00 on a Monday for a week). A time condition reads the local
// date and clock to the minute, so a step that reads so is seen as the
// period's own start would be, even where the two differ (the second copy
// of a repeated midnight). A period of minutes is never cut as far as a
// condition can tell, and a table without integer readings is left as it is.
bool reads_as_start(TimelineObject* t, Span span) {
  if (span == Span::None || span == Span::Minute) return true;
  std::pair<const char*, int64_t> wants[4];
  size_t n = 0;
  wants[n++] = {"minute", 0};
  if (span != Span::Hour) wants[n++] = {"hour", 0};
  if (span == Span::Week) wants[n++] = {"day_of_week", 1};
  if (span == Span::Month || span == Span::Year) wants[n++] = {"day", 1};
  if (span == Span::Year) wants[n++] = {"month", 1};
  for (size_t i = 0; i < n; ++i) {
    int64_t v;
    if (!first_reading(t, wants[i].first, v)) return true;
    if (v != wants[i].second) return false;
  }
  return true;
}

// The zone's UTC offset at instant `us` (microseconds), as its fromutc
// gives the local time there; false outside datetime's plain years.
bool offset_at(PyObject* tz, int64_t us, int64_t& out) {
  Ref wall = utc_wall_clock(us, tz);
  if (!wall) return false;
  Ref local = call_method(tz, "fromutc", wall);
  if (!PyDateTime_Check(local.get())) return false;
  out = wall_microseconds(local.get()) - us;
  return true;
}

// The first whole second after `lo` (which has another offset) up to
// `first` (which has `offset`) at which the zone has `offset`: where a
// period keyed by its offset begins inside a wall-clock hour (a 30-minute
// clock change). No zone changes its offset twice within an hour.
int64_t offset_begins(PyObject* tz, int64_t lo, int64_t first, int64_t offset) {
  int64_t lo_s = floor_div(lo, kMicrosPerSecond), hi_s = floor_div(first, kMicrosPerSecond);
  int64_t at;
  if (!offset_at(tz, hi_s * kMicrosPerSecond, at) || at != offset) return first;
  while (hi_s - lo_s > 1) {
    const int64_t mid = lo_s + (hi_s - lo_s) / 2;
    if (!offset_at(tz, mid * kMicrosPerSecond, at)) return first;
    (at == offset ? hi_s : lo_s) = mid;
  }
  return hi_s * kMicrosPerSecond;
}

// The instant of the local wall clock `day` (days since 1970-01-01) at
// `hour` in `tz`, its first occurrence (fold 0; a time a clock change skips
// reads past the change, where the day or hour then begins). False where
// the zone gives no offset or the date lies outside the plain years.
bool first_instant(PyObject* tz, int64_t day, int64_t hour, int64_t& out) {
  const DayFields f = day_fields(day);
  if (f.y < kFirstPlainYear || f.y > kLastPlainYear) return false;
  Ref wall = check(PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(f.y, f.m, f.d, static_cast<int>(hour), 0, 0,
                                                                  0, tz, 0, PyDateTimeAPI->DateTimeType));
  Instants instants;
  return instants.read(wall.get(), out);
}

// The own start (microseconds since the epoch) of the period of `span` that
// the first step (at `first`) lies in; false where the readings or the zone
// cannot tell.
bool own_start(TimelineObject* t, PyObject* tz, Span span, bool keyed_by_offset, int64_t first,
               int64_t& out) {
  int64_t y, m, d, h;
  if (!first_reading(t, "year", y) || !first_reading(t, "month", m) || !first_reading(t, "day", d) ||
      !first_reading(t, "hour", h))
    return false;
  if (y < kFirstPlainYear || y > kLastPlainYear || m < 1 || m > 12 || d < 1 || d > 31 || h < 0 || h > 23)
    return false;
  const int64_t day = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  switch (span) {
    case Span::Hour: {
      if (!keyed_by_offset) return first_instant(tz, day, h, out);
      // Every step of the period has the first step's offset: the local hour
      // in that offset, or the instant the zone takes it within the hour.
      int64_t offset_ns, at;
      if (!first_reading(t, "utc_offset", offset_ns)) return false;
      const int64_t offset = floor_div(offset_ns, kNanosPerMicro);
      const int64_t hour_start = day * kMicrosPerDay + h * kMicrosPerHour - offset;
      if (hour_start >= first || !offset_at(tz, hour_start, at)) return false;
      out = at == offset ? hour_start : offset_begins(tz, hour_start, first, offset);
      return true;
    }
    case Span::Day:
      return first_instant(tz, day, 0, out);
    case Span::Week: {
      int64_t dow;
      if (!first_reading(t, "day_of_week", dow) || dow < 1 || dow > 7) return false;
      return first_instant(tz, day - (dow - 1), 0, out);
    }
    case Span::Month:
      return first_instant(tz, days_from_civil(y, static_cast<unsigned>(m), 1), 0, out);
    case Span::Year:
      return first_instant(tz, days_from_civil(y, 1, 1), 0, out);
    case Span::None:
    case Span::Minute:
      break;
  }
  return false;
}

// Whether the probe's one step lies in the first step's period: it reads
// alike in every column of the resolution. Guards against a zone whose
// rules the arithmetic above does not foresee.
bool in_first_period(TimelineObject* t, PyObject* probe, const std::vector<std::string>& cols) {
  if (!is_timeline(probe)) return false;
  auto* p = reinterpret_cast<TimelineObject*>(probe);
  if (derived(p).rows != 1) return false;
  for (const std::string& col : cols) {
    ColumnView a, b;
    if (!column_view(t, col, a) || !column_view(p, col, b) || a[0] != b[0]) return false;
  }
  return true;
}

// The probe of cut_period_probe for a resolution of `cols`, or None.
Ref make_probe(TimelineObject* t, const std::vector<std::string>& cols, Span span) {
  require_datetime_api();
  Derived& d = with_instants(t);
  if (!d.canonical || d.utc.empty()) return none();
  Ref tz = t->tz ? Ref::borrow(t->tz) : attr(table_index(t).get(), names::tz);
  if (tz.get() == Py_None || !PyTZInfo_Check(tz.get())) return none();
  const int64_t first = floor_div(d.utc[0], kNanosPerMicro);
  const bool keyed_by_offset = std::find(cols.begin(), cols.end(), "utc_offset") != cols.end();
  int64_t start;
  if (!own_start(t, tz.get(), span, keyed_by_offset, first, start) || start >= first) return none();
  Ref from = utc_wall_clock(start, utc_zone()),
      to = utc_wall_clock(start + kMicrosPerQuarterHour, utc_zone());
  if (!from || !to) return none();
  Ref probe = call_method(reinterpret_cast<PyObject*>(Py_TYPE(t)), "build", kw("tz", tz),
                          kw("start_time", from), kw("end_time", to), kw("holidays", t->holidays));
  return in_first_period(t, probe.get(), cols) ? probe : none();
}

}  // namespace

Ref cut_period_probe(TimelineObject* t, PyObject* resolution) {
  // Every answer is kept, found again by the resolution object itself: the
  // masks of a run ask for each call, and the dict's own lookup would call
  // the enumeration's hash in Python every time.
  if (t->cut_probes) {
    Py_ssize_t at = 0;
    PyObject *key, *probe;
    while (PyDict_Next(t->cut_probes, &at, &key, &probe))
      if (key == resolution) return Ref::borrow(probe);
  }
  const std::vector<std::string> cols = resolution_columns(resolution);
  const Span span = span_of(cols);
  Ref probe = derived(t).rows <= 0 || reads_as_start(t, span) ? none() : make_probe(t, cols, span);
  // Making it ran Python code: another thread may have stored its own
  // (equal) answer meanwhile; the first stored is the one every caller gets.
  if (!t->cut_probes) {
    Ref probes = check(PyDict_New());
    if (!t->cut_probes) t->cut_probes = probes.release();
  }
  PyObject* stored = PyDict_SetDefault(t->cut_probes, resolution, probe.get());
  if (!stored) throw PyError{};
  return Ref::borrow(stored);
}

}  // namespace zz::engine::timeline

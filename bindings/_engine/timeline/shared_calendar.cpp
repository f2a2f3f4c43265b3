// One calendar per steps and zone, shared by the timelines Timeline.build
// makes for them: the components of one priced window each get their own
// timeline over the same window, and billing jobs price the same months
// again and again. Calendars in use are found through weak references; the
// few most recent are also kept after their timelines are gone, within a
// bound on their total rows.
#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "_engine/timeline/calendar.h"
#include "_engine/timeline/timeline.h"
#include "common/call.h"
#include "common/civil_date.h"
#include "common/instants.h"
#include "common/numpy.h"

namespace zz::engine::timeline {
namespace {

// Kept after use: at most this many calendars, of at most this many rows
// together (two years of 15-minute steps: about 1.3 MB of calendars with
// their steps). A larger calendar is shared only while a timeline uses it.
constexpr size_t kMaxRecent = 16;
constexpr size_t kMaxRecentRows = 2 * 366 * (kMicrosPerDay / kMicrosPerQuarterHour);

struct Registry {
  std::vector<std::weak_ptr<SharedCalendar>> live;
  std::deque<std::shared_ptr<SharedCalendar>> recent;  // most recent last
};
// Never destroyed: the calendars hold Python objects, which must not be
// released after the interpreter has gone.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// The same zone for a calendar: the object itself, or for two fixed-offset
// zones an equal offset (the calendar is all they read of it; the zone's
// name is only in each timeline's own index). Any other zone object only by
// identity: it defines no equality, and two of one name may come from
// different rules.
bool same_zone(PyObject* a, PyObject* b) {
  if (a == b) return true;
  if (!Py_IS_TYPE(a, fixed_zone_type()) || !Py_IS_TYPE(b, fixed_zone_type())) return false;
  const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
  if (eq < 0) throw PyError{};
  return eq == 1;
}

bool same_key(const SharedCalendar& c, PyObject* tz, const IndexTicks& steps, bool public_only) {
  const auto n = static_cast<size_t>(steps.size);
  if (c.public_only != public_only || c.unit != steps.unit || c.rows != n || !same_zone(c.tz.get(), tz))
    return false;
  return n == 0 || std::memcmp(array_data(c.ticks), steps.data, n * sizeof(int64_t)) == 0;
}

// Marks `calendar` the most recent and drops what exceeds the bounds. The
// dropped ones are handed back to be released after the registry is
// consistent again (releasing Python objects can run Python code).
void keep_recent(Registry& r, const std::shared_ptr<SharedCalendar>& calendar,
                 std::vector<std::shared_ptr<SharedCalendar>>& dropped) {
  auto at = std::find(r.recent.begin(), r.recent.end(), calendar);
  if (at != r.recent.end()) {
    if (std::next(at) == r.recent.end()) return;
    r.recent.erase(at);
  }
  r.recent.push_back(calendar);
  size_t rows = 0;
  for (const auto& c : r.recent) rows += c->rows;
  while (!r.recent.empty() && (r.recent.size() > kMaxRecent || rows > kMaxRecentRows)) {
    rows -= r.recent.front()->rows;
    dropped.push_back(std::move(r.recent.front()));
    r.recent.pop_front();
  }
}

// A calendar of the registry with this key (pruning those no longer in use).
std::shared_ptr<SharedCalendar> find(Registry& r, PyObject* tz, const IndexTicks& steps, bool public_only) {
  std::shared_ptr<SharedCalendar> found;
  auto& live = r.live;
  live.erase(std::remove_if(live.begin(), live.end(), [](const auto& w) { return w.expired(); }), live.end());
  for (const auto& w : live) {
    std::shared_ptr<SharedCalendar> c = w.lock();
    if (c && same_key(*c, tz, steps, public_only)) {
      found = std::move(c);
      break;
    }
  }
  return found;
}

void make_read_only(const Ref& a) {
  if (a && PyArray_Check(a.get()))
    PyArray_CLEARFLAGS(reinterpret_cast<PyArrayObject*>(a.get()), NPY_ARRAY_WRITEABLE);
}

}  // namespace

std::shared_ptr<SharedCalendar> shared_calendar(PyObject* steps, PyObject* tz) {
  require_datetime_api();
  // The steps in their own resolution (microseconds for datetime bounds on
  // pandas 3, nanoseconds on pandas 2), read in place.
  IndexTicks ticks = index_ticks(steps);
  if (!ticks) return nullptr;
  const bool public_only = public_pandas_only();

  Registry& r = registry();
  std::vector<std::shared_ptr<SharedCalendar>> dropped;
  std::shared_ptr<SharedCalendar> calendar = find(r, tz, ticks, public_only);
  if (!calendar) {
    calendar = std::make_shared<SharedCalendar>();
    if (!compact_calendar(steps, tz, calendar->calendar)) return nullptr;
    const CompactCalendar& c = calendar->calendar;
    // Nothing writes into a calendar; read-only, no timeline can change
    // another's by mistake.
    for (const Ref* a : {&c.day_row, &c.minute_of_day, &c.offset, &c.per_day}) make_read_only(*a);
    // Steps whose values are read-only are shared by the timelines; the
    // others (pandas' public constructors made them) stay each timeline's
    // own, and the calendar keeps a copy of their instants.
    if (PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject*>(ticks.array.get()))) {
      calendar->ticks =
          check(PyArray_NewCopy(reinterpret_cast<PyArrayObject*>(ticks.array.get()), NPY_CORDER));
      make_read_only(calendar->ticks);
    } else {
      calendar->steps = Ref::borrow(steps);
      calendar->ticks = std::move(ticks.array);
    }
    calendar->derived.rows = c.rows;
    calendar->tz = Ref::borrow(tz);
    calendar->unit = ticks.unit;
    calendar->public_only = public_only;
    calendar->rows = static_cast<size_t>(ticks.size);
    r.live.push_back(calendar);
  }
  keep_recent(r, calendar, dropped);
  return calendar;
}

}  // namespace zz::engine::timeline

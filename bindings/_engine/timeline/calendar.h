// Calendar columns of a timeline, computed from UTC instants.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "_engine/timeline/timeline.h"
#include "common/ref.h"
#include "common/time_units.h"

namespace zz::engine::timeline {

// What the fast paths read of an accessor table, in the few arrays it is
// made of: the local day of every row (the day's fields kept once per day),
// the minute of its local day and its UTC offset. About a sixth of the
// table's memory; the table itself is made only where a path needs pandas'
// form of it.
constexpr int kDayFieldCount = 6;  // year, month, day, iso_year, week, day_of_week
struct CompactCalendar {
  Ref day_row;            // int32 per row: its local day, counted from first_day
  Ref minute_of_day;      // int16 per row
  Ref offset;             // int32 per row: local minus UTC time, in seconds
  Ref per_day;            // int32, kDayFieldCount rows of `days` columns
  int64_t first_day = 0;  // days since 1970-01-01
  Py_ssize_t days = 0, rows = 0;
};

// The compact calendar of `timeseries` in `tz` where the C++ path covers
// them (canonical steps, a ZoneInfo or fixed-offset zone, offsets of whole
// seconds); false otherwise, the literal computation then making the table.
bool compact_calendar(PyObject* timeseries, PyObject* tz, CompactCalendar& out);

// The column `name` of a compact calendar; false for a column it does not
// hold as integers (utc, date).
bool compact_column(const CompactCalendar& c, const std::string& name, ColumnView& out);

// What every timeline Timeline.build makes for the same steps and zone
// reads: the compact calendar and the data derived from it. Each timeline
// makes its own table only when a path needs it.
struct SharedCalendar {
  Ref tz;  // the zone object (kept alive; compared by identity, fixed offsets by value)
  const TimeUnit* unit = nullptr;  // the steps' resolution (they are in UTC)
  bool public_only = false;        // made while only pandas' public constructors were in use
  // The steps in their resolution: the integers of `steps`, read in place,
  // or a read-only copy of them when they are writeable.
  Ref ticks;
  size_t rows = 0;
  Ref steps;  // the steps when read-only (the timelines share them), else null
  CompactCalendar calendar;
  Derived derived;
};

// The calendar of `steps` (a UTC DatetimeIndex) in `tz`: one in use by
// another timeline or recently made, else computed now; nullptr when the
// literal computation must build the table.
std::shared_ptr<SharedCalendar> shared_calendar(PyObject* steps, PyObject* tz);

// The accessor table of `timeseries` (a DatetimeIndex) in zone `tz`: the C++
// path on canonical inputs, the literal pandas computation otherwise.
Ref calculate_accessors(PyObject* timeseries, PyObject* tz);

// The 15-minute steps from `start` up to (not including) `end`, both
// datetimes converted to UTC; a DatetimeIndex in UTC with its freq.
Ref make_steps(PyObject* start_time, PyObject* end_time);

// index[positions] (positions an integer array) for an exact DatetimeIndex,
// made with pandas' internal constructors; empty when they are not in use
// or the index is another kind (pandas then takes the values).
Ref take_steps_fast(PyObject* index, const std::vector<int64_t>& positions);

// Which internal forms are in use: a dict of names to bools (for tests).
Ref pandas_forms();

// Days since 1970-01-01 of an exact datetime.date; false for anything else.
bool date_to_days(PyObject* o, int64_t& days);

}  // namespace zz::engine::timeline

// Datetime keys that keep distinct instants distinct, and the instants of
// aware datetimes read in C.
#pragma once

#include <cstdint>

#include "common/ref.h"
#include "common/time_units.h"

namespace zz {

// A new list of the datetimes in `stamps` (what DatetimeIndex.to_pydatetime()
// returns), where the second copy of a repeated wall-clock hour (fold 1) is
// expressed in its fixed UTC offset: in its own zone it compares and hashes
// equal to the first copy, so a dict keyed by both would keep one of them.
// The same instant either way.
Ref distinct_instants(PyObject* stamps);

// The unit a name gives (a str, as an index's or a Timestamp's `unit`), or
// nullptr for any other object or name.
const TimeUnit* time_unit(PyObject* name);

// The ticks of a DatetimeIndex in its own unit: its asi8 as a contiguous
// int64 array (in place where it already is one), with the unit. Empty
// (false) for anything but a DatetimeIndex in one of kTimeUnits. NaT is the
// smallest int64.
struct IndexTicks {
  Ref array;
  const TimeUnit* unit = nullptr;
  const int64_t* data = nullptr;
  Py_ssize_t size = 0;
  explicit operator bool() const { return unit != nullptr; }
};
IndexTicks index_ticks(PyObject* index);

// The zones whose offsets the C++ reads itself, reached this one way in
// every module: datetime.timezone.utc and the datetime.timezone type through
// the datetime C API, zoneinfo.ZoneInfo imported once. They are the real
// classes: a fast path relies on what their own code does, so a module
// global a caller replaced does not change which zones it takes. (A zone the
// library makes, as timezone_from_str does, is made through the module's
// globals like any library call.)
PyObject* utc_zone();             // datetime.timezone.utc, borrowed
PyTypeObject* fixed_zone_type();  // datetime.timezone
PyTypeObject* zoneinfo_type();    // zoneinfo.ZoneInfo
// Exactly a ZoneInfo or a datetime.timezone: zones whose offsets the
// interpreter computes without running Python code.
bool plain_zone(PyObject* tz);

// Instants of aware datetimes as microseconds since the epoch. The offset of
// a fixed-offset zone (datetime.timezone) does not depend on the datetime,
// so it is asked once for a run of keys sharing the zone object; any other
// tzinfo answers per key (its offset changes with the season). An answer of
// utcoffset is held to the interpreter's own rules (a datetime subclass may
// skip them): TypeError for no timedelta, ValueError for a day or more.
class Instants {
 public:
  // False for a naive datetime (no tzinfo, or one whose utcoffset is None).
  bool read(PyObject* dt, int64_t& out);

 private:
  Ref fixed_zone_;
  int64_t fixed_offset_ = 0;
};

// Years whose datetimes stay within datetime's range after any UTC offset:
// converting one to or from UTC cannot overflow.
inline constexpr int kFirstPlainYear = 2;
inline constexpr int kLastPlainYear = 9998;

// The instant of `dt` (microseconds since the epoch) where that is what
// converting it to UTC gives without running Python code: an exact
// datetime in the plain years whose tzinfo is a plain_zone. False (nothing
// set) otherwise.
bool plain_instant(Instants& instants, PyObject* dt, int64_t& us);

// The UTC wall clock `us` microseconds after the epoch as a datetime with
// tzinfo `tz` (None: naive), the argument a zone's fromutc takes; empty
// outside the plain years.
Ref utc_wall_clock(int64_t us, PyObject* tz);

}  // namespace zz

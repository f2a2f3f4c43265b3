// Proleptic Gregorian calendar arithmetic on integers, and reading the wall
// clock of a datetime.datetime, for every module that turns dates into
// numbers. Include it after Python.h, in files that use the datetime C API.
#pragma once

#include <datetime.h>

#include <chrono>
#include <cstdint>

#include "ref.h"
#include "time_units.h"

namespace zz {

namespace {
// The datetime C API pointer is one per translation unit (datetime.h makes
// it static), so each file imports its own on first use.
inline void require_datetime_api() {
  if (PyDateTimeAPI) return;
  PyDateTime_IMPORT;
  if (!PyDateTimeAPI) throw PyError{};
}
}  // namespace

// a / b rounded toward negative infinity (b != 0).
inline int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a date (years -32767..32767).
inline int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  namespace chr = std::chrono;
  const chr::year_month_day date{chr::year{static_cast<int>(y)}, chr::month{m}, chr::day{d}};
  return chr::sys_days{date}.time_since_epoch().count();
}

// The calendar fields of a date given as days since 1970-01-01: its year,
// month and day, and its ISO year, week and day of the week (1 = Monday).
struct DayFields {
  int32_t y, m, d;
  int64_t iso_y, iso_w, dow;
};
inline DayFields day_fields(int64_t days) {
  namespace chr = std::chrono;
  DayFields f;
  const chr::sys_days d{chr::days{days}};
  const chr::year_month_day c{d};
  f.y = static_cast<int32_t>(static_cast<int>(c.year()));
  f.m = static_cast<int32_t>(static_cast<unsigned>(c.month()));
  f.d = static_cast<int32_t>(static_cast<unsigned>(c.day()));
  // ISO weeks run Monday to Sunday; a week belongs to the year of its Thursday.
  f.dow = chr::weekday{d}.iso_encoding();
  const chr::sys_days thursday = d - chr::days{f.dow - 1} + chr::days{3};
  const chr::year iso_y = chr::year_month_day{thursday}.year();
  f.iso_y = static_cast<int>(iso_y);
  f.iso_w = (thursday - chr::sys_days{iso_y / chr::January / 1}).count() / 7 + 1;
  return f;
}

// Microseconds since 1970-01-01 of a datetime's wall clock; its tzinfo is
// not applied.
inline int64_t wall_microseconds(PyObject* dt) {
  const int64_t days =
      days_from_civil(PyDateTime_GET_YEAR(dt), static_cast<unsigned>(PyDateTime_GET_MONTH(dt)),
                      static_cast<unsigned>(PyDateTime_GET_DAY(dt)));
  const int64_t seconds = PyDateTime_DATE_GET_HOUR(dt) * kSecondsPerHour +
                          PyDateTime_DATE_GET_MINUTE(dt) * kSecondsPerMinute + PyDateTime_DATE_GET_SECOND(dt);
  return days * kMicrosPerDay + seconds * kMicrosPerSecond + PyDateTime_DATE_GET_MICROSECOND(dt);
}

// A timedelta as microseconds. The caller bounds it: int64 microseconds
// reach about 292,000 years, a timedelta a billion days.
inline int64_t delta_microseconds(PyObject* delta) {
  return PyDateTime_DELTA_GET_DAYS(delta) * kMicrosPerDay +
         PyDateTime_DELTA_GET_SECONDS(delta) * kMicrosPerSecond + PyDateTime_DELTA_GET_MICROSECONDS(delta);
}

}  // namespace zz

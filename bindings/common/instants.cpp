/*
 * Converts aware datetimes to epoch microseconds and back, reads a DatetimeIndex's ticks, and
 * re-expresses datetimes in a list that would collide as dict keys. plain_instant filters by exact
 * type, year and zone class, then hands over to Instants::read, which subtracts the UTC offset
 * from the wall clock; utc_wall_clock goes the other way and applies no offset. Entry points that
 * use the datetime macros call require_datetime_api first, because those macros read through an
 * API pointer that must already be filled.
 */
#include "common/instants.h"

#include <chrono>
#include <utility>
#include <vector>

#include "common/call.h"
#include "common/loader.h"
#include "common/numpy.h"

// After Python.h, which call.h brings in.
#include "common/civil_date.h"

namespace zz {

namespace {
StaticRef g_zoneinfo_type;
}

PyObject* utc_zone() {
  require_datetime_api();
  return PyDateTime_TimeZone_UTC;
}

PyTypeObject* fixed_zone_type() { return Py_TYPE(utc_zone()); }

PyTypeObject* zoneinfo_type() {
  if (!g_zoneinfo_type) g_zoneinfo_type.set(getattr(import("zoneinfo"), "ZoneInfo"));
  return reinterpret_cast<PyTypeObject*>(g_zoneinfo_type.get());
}

// Exact types only: a subclass could override utcoffset in Python. None fails both tests, so a
// naive datetime's tzinfo gives false.
bool plain_zone(PyObject* tz) { return Py_IS_TYPE(tz, zoneinfo_type()) || Py_IS_TYPE(tz, fixed_zone_type()); }

const TimeUnit* time_unit(PyObject* name) {
  if (!PyUnicode_Check(name)) return nullptr;
  for (const TimeUnit& u : kTimeUnits)
    if (PyUnicode_CompareWithASCIIString(name, u.name) == 0) return &u;
  return nullptr;
}

IndexTicks index_ticks(PyObject* index) {
  IndexTicks out;
  const int is_index = PyObject_IsInstance(index, pd("DatetimeIndex").get());
  // An error is reported as -1, which would pass as true in the test below, so it has to be caught
  // first.
  check_status(is_index);
  if (!is_index) return out;
  const TimeUnit* unit = time_unit(getattr(index, "unit").get());
  if (!unit) return out;
  Ref asi8 = getattr(index, "asi8");
  out.array = check(PyArray_FROMANY(asi8.get(), NPY_INT64, 1, 1, NPY_ARRAY_CARRAY_RO));
  auto* a = reinterpret_cast<PyArrayObject*>(out.array.get());
  // Points into out.array, so it is valid only while that reference is held.
  out.data = static_cast<const int64_t*>(PyArray_DATA(a));
  out.size = PyArray_SIZE(a);
  out.unit = unit;
  return out;
}

namespace {

// Whether `stamp` is a datetime of the second copy of a repeated hour.
bool second_copy(PyObject* stamp) {
  if (PyDateTime_CheckExact(stamp)) return PyDateTime_DATE_GET_FOLD(stamp) != 0;
  Ref fold{PyObject_GetAttrString(stamp, "fold")};
  if (!fold) {  // not a datetime
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PyError{};
    PyErr_Clear();
    return false;
  }
  const int t = PyObject_IsTrue(fold.get());
  if (t < 0) throw PyError{};
  return t != 0;
}

// A datetime subclass may override utcoffset and skip the base class's
// checks of the answer; the interpreter's own rules are applied again here
// (anything else is read as a timedelta's fields or overflows).
int64_t checked_offset(PyObject* delta) {
  if (!PyDelta_Check(delta)) {
    PyErr_Format(PyExc_TypeError, "utcoffset() must return None or timedelta, not '%.200s'",
                 Py_TYPE(delta)->tp_name);
    throw PyError{};
  }
  const int days = PyDateTime_DELTA_GET_DAYS(delta);
  // A timedelta keeps its seconds and microseconds non-negative, so -5 hours is days -1 plus 68400
  // seconds. Days outside -1 to 0 therefore mean a day or more; they are mapped to a refused value
  // without multiplying, since the largest timedeltas overflow int64 microseconds.
  const int64_t offset = days < -1 || days > 0 ? kMicrosPerDay : delta_microseconds(delta);
  if (offset <= -kMicrosPerDay || offset >= kMicrosPerDay) {
    PyErr_Format(PyExc_ValueError,
                 "offset must be a timedelta strictly between -timedelta(hours=24) and "
                 "timedelta(hours=24), not %R",
                 delta);
    throw PyError{};
  }
  return offset;
}

}  // namespace

Ref distinct_instants(PyObject* stamps) {
  require_datetime_api();
  Ref out = check(PySequence_List(stamps));
  PyObject* list = out.get();
  std::vector<Py_ssize_t> seconds;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i)
    if (second_copy(PyList_GET_ITEM(list, i))) seconds.push_back(i);
  if (seconds.empty()) return out;
  // Only where the second copy equals the first as a key (one tzinfo for both
  // offsets, as ZoneInfo) is it re-expressed; a zone with one tzinfo per
  // offset already tells them apart, and keeps its keys.
  Ref seen = check(PySet_New(list));
  for (Py_ssize_t i : seconds) {
    PyObject* stamp = PyList_GET_ITEM(list, i);
    Ref offset = call_method(stamp, "utcoffset");
    if (offset.get() == Py_None) continue;
    Ref first = call_method(stamp, "replace", kw("fold", Ref(PyLong_FromLong(0))));
    // The set was filled before any replacement and holds this stamp too, so a stamp equal to its
    // fold-0 form is found even when the first copy is not in the list.
    const int collides = PySet_Contains(seen.get(), first.get());
    if (collides < 0) throw PyError{};
    Ref first_offset = call_method(first.get(), "utcoffset");
    const int same_offset = PyObject_RichCompareBool(first_offset.get(), offset.get(), Py_EQ);
    if (same_offset < 0) throw PyError{};
    // Equal offsets mean fold changes nothing, as at noon on an ordinary day. For a New York 01:30
    // when clocks go back, -4 and -5 hours differ, so the second copy becomes 01:30 at a fixed
    // -05:00.
    if (!collides || same_offset) continue;
    Ref zone = check(PyTimeZone_FromOffset(offset.get()));
    Ref fixed = call_method(stamp, "astimezone", zone);
    // PyList_SetItem takes over the new reference and drops the list's old one, so the borrowed
    // `stamp` must not be used after this.
    check_status(PyList_SetItem(list, i, fixed.release()));
  }
  return out;
}

bool Instants::read(PyObject* dt, int64_t& out) {
  require_datetime_api();
  PyObject* tz = PyDateTime_DATE_GET_TZINFO(dt);
  if (tz == Py_None) return false;
  int64_t offset;
  if (tz == utc_zone()) {
    offset = 0;
  } else if (tz == fixed_zone_.get()) {
    offset = fixed_offset_;
  } else {
    Ref delta = check(PyObject_CallMethod(dt, "utcoffset", nullptr));
    if (delta.get() == Py_None) return false;
    offset = checked_offset(delta.get());
    if (Py_IS_TYPE(tz, fixed_zone_type())) {
      // The strong reference keeps the address from being reused by another zone, which would then
      // match the identity test above and get a stale offset.
      fixed_zone_ = Ref::borrow(tz);
      fixed_offset_ = offset;
    }
  }
  // For 12:00 at +02:00 the offset is 7,200,000,000, which gives 10:00 UTC.
  out = wall_microseconds(dt) - offset;
  return true;
}

bool plain_instant(Instants& instants, PyObject* dt, int64_t& us) {
  require_datetime_api();
  // Comes first because the field macros below read the object's memory as a datetime.
  if (!PyDateTime_CheckExact(dt)) return false;
  const int year = PyDateTime_GET_YEAR(dt);
  if (year < kFirstPlainYear || year > kLastPlainYear) return false;
  if (!plain_zone(PyDateTime_DATE_GET_TZINFO(dt))) return false;
  return instants.read(dt, us);
}

Ref utc_wall_clock(int64_t us, PyObject* tz) {
  require_datetime_api();
  namespace chr = std::chrono;
  // Must round down for times before the epoch: -1 gives day -1 and 86,399,999,999 microseconds of
  // the day, which is 1969-12-31 23:59:59.999999.
  const int64_t days = floor_div(us, kMicrosPerDay);
  const int64_t us_of_day = us - days * kMicrosPerDay;
  const chr::year_month_day c{chr::sys_days{chr::days{days}}};
  const int year = static_cast<int>(c.year());
  if (year < kFirstPlainYear || year > kLastPlainYear) return {};
  const int64_t secs = us_of_day / kMicrosPerSecond;
  return check(PyDateTimeAPI->DateTime_FromDateAndTime(
      year, static_cast<int>(static_cast<unsigned>(c.month())),
      static_cast<int>(static_cast<unsigned>(c.day())), static_cast<int>(secs / kSecondsPerHour),
      static_cast<int>(secs % kSecondsPerHour / kSecondsPerMinute),
      static_cast<int>(secs % kSecondsPerMinute), static_cast<int>(us_of_day % kMicrosPerSecond), tz,
      PyDateTimeAPI->DateTimeType));
}

}  // namespace zz

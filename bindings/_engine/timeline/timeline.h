// The Timeline native class and the services the pipeline code calls
// directly (period numbers of a set of steps, condition resolution).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/loader.h"
#include "common/ref.h"
#include "common/time_units.h"

namespace zz::engine::timeline {

// Period numbers of one grouping of the timeline's rows: dense from 0 in
// order of first appearance, which is chronological because the rows are.
struct Periods {
  std::vector<int64_t> id;     // per row
  std::vector<int64_t> first;  // row of each period's first step
};

// What the fast paths read from the accessor table, extracted once.
struct Derived {
  // Rows are steps in strictly increasing instants (nanoseconds since the
  // epoch, UTC). False: the table is not one the fast paths understand.
  // These two are read when positions_of first needs them (instants_done).
  bool instants_done = false;
  bool canonical = false;
  Py_ssize_t rows = -1;  // rows of the table, -1 when it has no length
  std::vector<int64_t> utc;
  std::map<std::string, std::vector<int64_t>> columns;  // integer columns
  std::map<std::vector<std::string>, Periods> periods;  // by column list
  // Local date of each row as days since 1970-01-01; empty until needed,
  // `dates_ok` false when the column holds something other than dates.
  std::vector<int64_t> days;
  bool dates_done = false, dates_ok = false;
  // The last index found to hold exactly the steps (an index is immutable);
  // unused in a shared calendar.
  Ref steps_index;
};

// The calendar that timelines of equal steps and zone share, and the compact
// form of one (calendar.h).
struct SharedCalendar;
struct CompactCalendar;

struct TimelineObject {
  // The accessor table; nullptr for a timeline of a shared calendar until a
  // path needs the table (table(t) makes it).
  PyObject_HEAD PyObject* accessors;
  PyObject* holidays;
  PyObject* cache;
  Derived* derived;
  // Set when `derived` belongs to a calendar shared with other timelines
  // (this timeline's own reference to it); it is then not this timeline's
  // to delete.
  std::shared_ptr<SharedCalendar>* shared;
  // With a shared calendar: the steps and zone the timeline was built for,
  // and the table's index (the steps in that zone) once made.
  PyObject* steps;
  PyObject* tz;
  PyObject* index;
  // The one-step timelines at the own starts of the periods the window
  // cuts, by resolution (None where it cuts none); made on first need.
  PyObject* cut_probes;
};

// The accessor table of a timeline (borrowed), made now for a timeline of a
// compact calendar that has none yet.
PyObject* table(TimelineObject* t);
// The index of the accessor table (the steps in the local zone).
Ref table_index(TimelineObject* t);
// The compact calendar of a timeline, or nullptr.
const CompactCalendar* compact_of(TimelineObject* t);

// The Timeline class (types::Timeline) as a type object.
PyTypeObject* timeline_type();
bool is_timeline(PyObject* o);
// An instance of a subclass: its methods may be overridden, so the methods
// that call others of this class call them through the instance.
inline bool overridable(TimelineObject* t) {
  return reinterpret_cast<PyObject*>(Py_TYPE(t)) != reinterpret_cast<PyObject*>(timeline_type());
}

// The resolution's accessor columns, read from _RESOLUTION_ACCESSORS at call
// time (KeyError for a resolution the table lacks).
std::vector<std::string> resolution_columns(PyObject* resolution);
Ref resolution_columns_list(PyObject* resolution);

// Derived data of a timeline (computed on first use).
Derived& derived(TimelineObject* t);
// The integer column `name`, or nullptr when it cannot be read as integers.
const std::vector<int64_t>* int_column(TimelineObject* t, const std::string& name);
// An integer column read in place: a field of a compact calendar
// (calendar.h), or the column int_column read once.
enum class ColumnKind : uint8_t {
  I64,     // p64[i]
  ByDay,   // p32[rows[i]]: a field of each row's local day
  Hour,    // p16[i] / kMinutesPerHour, of the minute of the day
  Minute,  // p16[i] % kMinutesPerHour
  Scaled,  // p32[i] * scale: the offset, kept in seconds, read in nanoseconds
};
struct ColumnView {
  ColumnKind kind = ColumnKind::I64;
  const int64_t* p64 = nullptr;
  const int32_t* p32 = nullptr;
  const int32_t* rows = nullptr;
  const int16_t* p16 = nullptr;
  int64_t scale = 1;
  int64_t operator[](size_t i) const {
    switch (kind) {
      case ColumnKind::I64:
        return p64[i];
      case ColumnKind::ByDay:
        return p32[rows[i]];
      case ColumnKind::Hour:
        return p16[i] / int32_t{kMinutesPerHour};
      case ColumnKind::Minute:
        return p16[i] % int32_t{kMinutesPerHour};
      case ColumnKind::Scaled:
        return p32[i] * scale;
    }
    return 0;
  }
  // f(get) with get(i) the value of row i, one function per kind (so the
  // loops of f are compiled for each).
  template <class F>
  decltype(auto) visit(F&& f) const {
    switch (kind) {
      case ColumnKind::ByDay:
        return f([p = p32, r = rows](size_t i) -> int64_t { return p[r[i]]; });
      case ColumnKind::Hour:
        return f([p = p16](size_t i) -> int64_t { return p[i] / int32_t{kMinutesPerHour}; });
      case ColumnKind::Minute:
        return f([p = p16](size_t i) -> int64_t { return p[i] % int32_t{kMinutesPerHour}; });
      case ColumnKind::Scaled:
        return f([p = p32, s = scale](size_t i) -> int64_t { return p[i] * s; });
      case ColumnKind::I64:
        break;
    }
    return f([p = p64](size_t i) -> int64_t { return p[i]; });
  }
};
// False when the column cannot be read as integers.
bool column_view(TimelineObject* t, const std::string& name, ColumnView& out);
// Period numbers for the columns, or nullptr when the columns are not integers.
const Periods* periods(TimelineObject* t, const std::vector<std::string>& cols);

// derived(t) with the table's instants read (Derived::canonical and utc):
// they are read on first use, since only lookups of timestamps need them.
Derived& with_instants(TimelineObject* t);

// Nanosecond instants (UTC) of a tz-aware DatetimeIndex as a C-contiguous
// int64 array in `out_array`; false (no error set) for anything else.
bool instants(PyObject* index, Ref& out_array);

// Positions of `index` (a DatetimeIndex) among the timeline's steps, -1 where
// a timestamp is no step. False when the index is not tz-aware datetimes.
bool positions_of(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos);
// The positions of `index` when it is one of the timeline's own period-start
// indexes (what get_as keeps): the first rows of those periods, known
// without reading the stamps. False (no exception) for any other index.
bool own_start_rows(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos);
// positions_of, through own_start_rows where that applies.
bool rows_of(TimelineObject* t, PyObject* index, std::vector<int64_t>& pos);
// The same for instants already read (nanoseconds since the epoch, UTC).
// False when the timeline's own instants are not canonical.
bool positions_of_instants(TimelineObject* t, const int64_t* v, Py_ssize_t m, std::vector<int64_t>& pos);

// True when `index` (a DatetimeIndex) holds exactly the timeline's steps, in
// their order.
bool same_steps(TimelineObject* t, PyObject* index);

// Marks (in `chosen`, one flag per entry) the best n of each period among m
// entries with values `vals` and period numbers `id` (0..groups-1): the
// largest (highest) or smallest numbers, NaN after every number, ties by
// position. `candidate` (may be nullptr: all) excludes entries.
void select_top_n(const double* vals, const int64_t* id, const uint8_t* candidate, size_t m, int64_t groups,
                  long long n, bool highest, unsigned char* chosen);

// Period number of every entry of `index` (steps of the timeline) for the
// resolution: an int64 array, dense 0..G-1 in chronological order of the
// periods present. Raises KeyError for a timestamp that is no step. Used by
// the pipeline's period groups.
Ref period_numbers(PyObject* timeline, PyObject* index, PyObject* resolution);

// Where the window cuts the period of `resolution` that its first step lies
// in (a window from 10:30 cuts the hour from 10:00, one from a Wednesday the
// week from Monday), a timeline of one step at that period's own start, in
// the same zone and with the same holidays, made by the timeline's own class:
// time conditions read there see the period as a longer window would. None
// (borrowed) when the first step starts its period, or when its zone or
// calendar cannot say where the period starts. The answers are kept per
// timeline and resolution, as get_as keeps its period starts (a change to
// _RESOLUTION_ACCESSORS after the first call is not seen); a first step that
// reads as the first local minute of its period is None without a probe.
Ref cut_period_probe(TimelineObject* t, PyObject* resolution);

// The coarsest Resolution at which a time condition can be decided.
Ref min_condition_resolution(PyObject* condition);

// Implementations shared between the files of this folder.
Ref int64_array(const std::vector<int64_t>& v);  // a new int64 array holding v
Ref bool_array(const std::vector<uint8_t>& v);   // a new bool array, nonzero -> True
Ref get_as(TimelineObject* t, PyObject* resolution);
Ref group_index(TimelineObject* t, PyObject* index, PyObject* resolution);
Ref group_values(TimelineObject* t, PyObject* series, PyObject* resolution);
Ref group_by(TimelineObject* t, PyObject* series, PyObject* resolution, PyObject* agg_func);
Ref top_n_mask(TimelineObject* t, PyObject* series, PyObject* condition, bool highest);
Ref build_condition_mask(TimelineObject* t, PyObject* series, PyObject* condition);
Ref get_condition_mask(TimelineObject* t, PyObject* index, PyObject* condition);
Ref match_time_condition(TimelineObject* t, PyObject* condition, const char* expected);

// The data and length of a 1-D int64 numpy array held by `a`.
const int64_t* array_data(const Ref& a);
Py_ssize_t array_size(const Ref& a);

}  // namespace zz::engine::timeline

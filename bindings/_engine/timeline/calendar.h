// Calendar columns of a timeline, computed from UTC instants.
#pragma once

#include <cstdint>
#include <string>

#include "_engine/timeline/timeline.h"
#include "common/ref.h"

namespace zz::engine::timeline {

// The accessor table of `timeseries` (a DatetimeIndex) in zone `tz`: the C++
// path on canonical inputs, the literal pandas computation otherwise.
// With `built`, the fast path also hands over its integer blocks there.
Ref calculate_accessors(PyObject* timeseries, PyObject* tz, BuiltTable* built = nullptr);

// The column `name` of a built table, in place (one of the two pointers
// set); false when the table has no such integer column.
bool built_column(const BuiltTable& built, const std::string& name, const int64_t*& p64, const int32_t*& p32);

// The 15-minute steps from `start` up to (not including) `end`, both
// datetimes converted to UTC; a DatetimeIndex in UTC with its freq.
Ref make_steps(PyObject* start_time, PyObject* end_time);

// pandas' internal constructors (frame blocks, step indexes, series around
// an array) are used where they are found and give what the public ones
// give; with `on`, only the public constructors are used (a test switch).
void use_public_pandas(bool on);
bool public_pandas_only();
// Which internal forms are in use: a dict of names to bools (for tests).
Ref pandas_forms();

// Days since 1970-01-01 of an exact datetime.date; false for anything else.
bool date_to_days(PyObject* o, int64_t& days);

}  // namespace zz::engine::timeline

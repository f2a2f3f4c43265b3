"""A timeline made from a calendar table whose `hour` column holds values far outside 0..23.
The time-of-day evaluator computes hour * 60 + minute per step in int64 and overflows
(timeline/conditions.cpp, the per-step loop of the Tod case): undefined behaviour, reported
by UBSan as "signed integer overflow"; a plain build wraps and returns a wrong mask.

Exits 0 once such a table is refused or evaluated exactly."""

import datetime as dt

import numpy as np

import zedozevaza.bindings._engine as E

utc = E.timezone_from_str("UTC")
steps = E.Timeline.build(
    tz=utc,
    start_time=dt.datetime(2025, 1, 1, tzinfo=utc),
    end_time=dt.datetime(2025, 1, 2, tzinfo=utc),
    holidays=[],
).get_as(E.Resolution.QUARTER_HOURLY)
table = E.Timeline.calculate_accessors(steps, utc)
# 60 * (2**62 + 2) wraps to 120 (02:00) in int64
table["hour"] = np.full(len(table), 2**62 + 2, dtype=np.int64)
try:
    tl = E.Timeline(table, [])
    mask = tl.match_time_condition(E.TimeOfDayCondition(from_time=dt.time(1), to_time=dt.time(3)))
except Exception as e:  # refused: fixed
    print(f"refused: {type(e).__name__}: {e}")
    raise SystemExit(0)
# exact integers: every step lies far past 03:00, so no step is selected
if not np.asarray(mask, bool).any():
    raise SystemExit(0)
print(f"wrong mask: {int(np.asarray(mask, bool).sum())} steps selected, expected none")
raise SystemExit(1)

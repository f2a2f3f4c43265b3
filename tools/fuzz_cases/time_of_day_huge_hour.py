"""A time-of-day condition built without validation (model_construct) whose start hour is
far outside 0..23. The evaluator multiplies the hour by 60 in int64 and overflows
(timeline/conditions.cpp, the Tod case of eval): undefined behaviour, reported by UBSan as
"signed integer overflow"; a plain build wraps and returns a wrong mask.

Exits 0 once such an hour is refused with a Python exception or compared exactly."""

import datetime as dt
from types import SimpleNamespace

import numpy as np

import zedozevaza.bindings._engine as E

utc = E.timezone_from_str("UTC")
tl = E.Timeline.build(
    tz=utc,
    start_time=dt.datetime(2025, 1, 1, tzinfo=utc),
    end_time=dt.datetime(2025, 1, 2, tzinfo=utc),
    holidays=[],
)
# 60 * (2**62 + 2) wraps to 120 (02:00) in int64
start = SimpleNamespace(hour=2**62 + 2, minute=0)
condition = E.TimeOfDayCondition.model_construct(from_time=start, to_time=dt.time(6))
try:
    mask = tl.match_time_condition(condition)
except Exception as e:  # refused: fixed
    print(f"refused: {type(e).__name__}: {e}")
    raise SystemExit(0)
steps = tl.get_as(E.Resolution.QUARTER_HOURLY)
minute_of_day = np.asarray(steps.hour * 60 + steps.minute)
# exact integers: the window starts after every minute of the day and wraps to end at 06:00
expected = minute_of_day < 6 * 60
if np.array_equal(np.asarray(mask, bool), expected):
    raise SystemExit(0)
print(f"wrong mask: {int(np.asarray(mask, bool).sum())} steps selected, expected {int(expected.sum())}")
raise SystemExit(1)

"""The cases of the cut-period tests (test_cut_period_conditions.py), also
run in an interpreter with assertions off: each a window that starts inside
a period of its input's resolution, a series of that resolution and a time
condition, given to a Select or a Mask and priced on data and in a model."""

import datetime as dt

import numpy as np
import pandas as pd
from pipeline_helpers import Model, R, ds, loose, series, variables

import zedozevaza.bindings._engine as e

STOCKHOLM = "Europe/Stockholm"
BETWEEN = {"type": "time_of_day", "from_time": "10:30", "to_time": "12:00"}
SEPTEMBER, OCTOBER, JANUARY, MARCH = ({"type": "month", "months": [m]} for m in (9, 10, 1, 3))
MONDAY = {"type": "day_of_week", "days": [1]}
NO_SPRING_HOLIDAYS = {"type": "exclude_holidays", "holidays": ["se/annandag_pask", "se/forsta_maj"]}
HOLIDAYS = {"2025-04-21": "se/annandag_pask", "2025-05-01": "se/forsta_maj"}
REPLACEMENT = 0.5

# id: (window start, window end, the input's resolution, its values, the condition)
CASES = {
    "time of day on hours from 10:00": ((2025, 1, 8, 10), (2025, 1, 8, 13), "hourly", [2, 4, 8], BETWEEN),
    "time of day on hours from 10:30": ((2025, 1, 8, 10, 30), (2025, 1, 8, 13), "hourly", [2, 4, 8], BETWEEN),
    "time of day on hours from 10:45": ((2025, 1, 8, 10, 45), (2025, 1, 8, 13), "hourly", [2, 4, 8], BETWEEN),
    "September on weeks over October": ((2025, 10, 1), (2025, 11, 1), "weekly", [1, 2, 3, 4, 5], SEPTEMBER),
    "October on weeks over October": ((2025, 10, 1), (2025, 11, 1), "weekly", [1, 2, 3, 4, 5], OCTOBER),
}
# Conditions finer than the series, which only assertions off let through:
# the year cut on 10 March, the week from Easter Monday (a holiday) cut on
# Tuesday, and the week from Monday 28 April (none) cut on 1 May (a holiday).
UNCHECKED_CASES = {
    "January on a year from 10 March": ((2025, 3, 10), (2025, 3, 20), "yearly", [5], JANUARY),
    "March on a year from 10 March": ((2025, 3, 10), (2025, 3, 20), "yearly", [5], MARCH),
    "Monday on a week cut on Tuesday": ((2025, 4, 22), (2025, 5, 5), "weekly", [1, 2], MONDAY),
    "holidays on a week from Easter Monday": (
        (2025, 4, 22),
        (2025, 5, 5),
        "weekly",
        [1, 2],
        NO_SPRING_HOLIDAYS,
    ),
    "holidays on a week cut on 1 May": ((2025, 5, 1), (2025, 5, 12), "weekly", [1, 2], NO_SPRING_HOLIDAYS),
}
KINDS = ["select", "mask", "mask with a gap in the replacement"]


def window(case, cls=e.Timeline):
    start, end, *_ = case
    tz = e.timezone_from_str(STOCKHOLM)
    occurrences = [e.HolidayOccurrence(date=d, holiday=h, timezone=STOCKHOLM) for d, h in HOLIDAYS.items()]
    return cls.build(
        tz=tz,
        start_time=dt.datetime(*start, tzinfo=tz),
        end_time=dt.datetime(*end, tzinfo=tz),
        holidays=occurrences,
    )


def function(kind, resolution, condition):
    x, out = ds("x", resolution), ds("out", resolution)
    if kind == "select":
        return e.Select(input=x, condition=condition, output=out)
    replacement = e.Level(value=REPLACEMENT, unit="kWh") if kind == "mask" else ds("r", resolution)
    return e.Mask(input=x, condition=condition, replacement=replacement, output=out)


def outcomes(case, kind, cls=e.Timeline):
    """The computed output (NaN where it has no value) and the solved model's,
    its input given as columns fixed to the data, over a timeline of `cls`."""
    _, _, resolution, values, condition = case
    tl = window(case, cls)
    labels = tl.get_as(R(resolution))
    data = {ds("x", resolution): series(values, labels)}
    if kind == "mask with a gap in the replacement":
        data[ds("r", resolution)] = series([np.nan, *[REPLACEMENT] * (len(labels) - 1)], labels)
    component = loose(function(kind, resolution, condition))
    computed = e.run_pipeline([component], data, timeline=tl).all_series["out"]
    model = Model()
    columns = variables(0, labels)
    model.add_columns(columns)
    ctx = e.run_pipeline(
        [component], {**data, ds("x", resolution): columns}, timeline=tl, next_available_col=len(labels)
    )
    model.fix(ctx.all_series["x"], values)
    for block in ctx.function_blocks:
        model.add_block(block)
    output = ctx.all_series["out"]
    solved = pd.Series(model.solve()[output.cols], index=output.index).reindex(labels)
    return computed.tolist(), solved.tolist()

"""Timeline benchmarks on a year of 15-minute steps in Europe/Stockholm
(35040 steps) and the one-day window of the autumn clock change (100 steps).
References are the pandas forms a competent user writes (the calendar table
built with the zone given by name, period starts by duplicated(), group sums
by groupby, the top three per period by groupby rank). Floors, where given:
- Timeline.build + the first get_as: the accessor table copied once and the
  period starts taken from their known positions;
- top-N per period on a series indexed by the timeline's steps: the
  selection alone (each value's period number known in advance, one pass
  keeping each period's best N, the mask written)."""

import datetime as dt
import itertools
import zoneinfo

import numpy as np
import pandas as pd

# The literal pandas forms are the ones the tests check the fast paths against.
from engine_internals import engine_internals
from reference import timeline as literal
from timing import row

from zedozevaza.bindings import _engine as E

ZONE_NAME = "Europe/Stockholm"
TZ = zoneinfo.ZoneInfo(ZONE_NAME)
WINDOWS = {
    "year": (dt.datetime(2025, 1, 1, tzinfo=TZ), dt.datetime(2026, 1, 1, tzinfo=TZ)),
    "day": (dt.datetime(2025, 10, 26, tzinfo=TZ), dt.datetime(2025, 10, 27, tzinfo=TZ)),
}


def literal_build(start, end, zone=TZ):
    return literal.accessors(literal.steps(start, end), zone)


def build_floor(table, cols):
    starts = np.flatnonzero(~table[cols].duplicated().to_numpy())
    index = table.index

    def floor():
        table.copy(deep=True)
        return index.take(starts)

    return floor


def top_n_floor(table, series, cols, n):
    # The selection alone: the values' period numbers known in advance, one
    # pass keeping each period's best n, the mask written.
    _, period = np.unique(table[cols].to_numpy(), axis=0, return_inverse=True)
    period = period.reshape(-1).astype(np.int64)
    groups = int(period.max()) + 1
    values = series.to_numpy()
    select = engine_internals().select_top_n
    return lambda: select(values, period, groups, n, True)


def top_n_by_rank(table, series, cols, n):
    """The top n per period as a competent user writes it: one groupby rank
    (ties to the first), not nlargest per group."""
    keys = [table[c].to_numpy() for c in cols]
    return (series.groupby(keys).rank(method="first", ascending=False) <= n).to_numpy()


def run():
    rows = []
    for size, (start, end) in WINDOWS.items():
        label = size
        # The reference builds the same calendar table with pandas, the zone
        # given by name (pandas converts it vectorised; a zoneinfo object it
        # asks per element).
        rows.append(
            row(
                "Timeline.build",
                label,
                lambda: E.Timeline.build(tz=TZ, start_time=start, end_time=end, holidays=[]),
                lambda: literal_build(start, end, ZONE_NAME),
            )
        )

        # Timelines of one window share their calendar; a window not seen
        # before (a control loop's next one) computes its own.
        shifts = itertools.count(1)

        def new_window(start=start, end=end, shifts=shifts):
            later = next(shifts) * dt.timedelta(minutes=15)
            return E.Timeline.build(tz=TZ, start_time=start + later, end_time=end + later, holidays=[])

        rows.append(
            row(
                "Timeline.build, a new window each call",
                label,
                new_window,
                lambda: literal_build(start, end, ZONE_NAME),
            )
        )

        table = literal_build(start, end)
        rng = np.random.default_rng(1)
        series = pd.Series(np.round(rng.normal(size=len(table)), 2), index=table.index)

        rows.append(
            row(
                "Timeline.build + get_as(HOURLY)",
                label,
                lambda: E.Timeline.build(tz=TZ, start_time=start, end_time=end, holidays=[]).get_as(
                    E.Resolution.HOURLY
                ),
                lambda: literal.period_starts(
                    literal_build(start, end, ZONE_NAME), E._RESOLUTION_ACCESSORS[E.Resolution.HOURLY]
                ),
                build_floor(table, E._RESOLUTION_ACCESSORS[E.Resolution.HOURLY]),
            )
        )

        # A fresh timeline for every call: nothing cached, as in one
        # pipeline run that asks once.
        for resolution, cols in E._RESOLUTION_ACCESSORS.items():
            rows.append(
                row(
                    f"get_as({resolution.name})",
                    label,
                    lambda: E.Timeline(table, []).get_as(resolution),
                    lambda: literal.period_starts(table, cols),
                )
            )

        # group_by and top-N on a timeline in use (built once, its period
        # numbers computed by an earlier call, as in a pipeline run), and on
        # a fresh timeline over the same table (nothing derived yet).
        built = E.Timeline.build(tz=TZ, start_time=start, end_time=end, holidays=[])
        agg = lambda g: g.sum(min_count=1)  # noqa: E731
        for resolution in [E.Resolution.HOURLY, E.Resolution.DAILY, E.Resolution.MONTHLY]:
            cols = E._RESOLUTION_ACCESSORS[resolution]
            pandas_form = lambda: literal.group_by(table, series, cols, agg)  # noqa: E731
            rows.append(
                row(
                    f"group_by sum {resolution.name}",
                    label,
                    lambda: built.group_by(series, resolution, agg),
                    pandas_form,
                )
            )
            rows.append(
                row(
                    f"group_by sum {resolution.name} (fresh)",
                    label,
                    lambda: E.Timeline(table, []).group_by(series, resolution, agg),
                    pandas_form,
                )
            )

        for resolution in [E.Resolution.DAILY, E.Resolution.HOURLY]:
            cols = E._RESOLUTION_ACCESSORS[resolution]
            condition = E.HighestCondition(n=3, resolution=resolution)
            floor = top_n_floor(table, series, cols, 3)
            mask = built.build_condition_mask(series, condition)
            assert np.array_equal(floor(), mask) and np.array_equal(
                top_n_by_rank(table, series, cols, 3), mask
            )
            by_rank = lambda: top_n_by_rank(table, series, cols, 3)  # noqa: E731
            rows.append(
                row(
                    f"top-3 per {resolution.name.lower()}",
                    label,
                    lambda: built.build_condition_mask(series, condition),
                    by_rank,
                    floor,
                )
            )
            rows.append(
                row(
                    f"top-3 per {resolution.name.lower()} (fresh)",
                    label,
                    lambda: E.Timeline(table, []).build_condition_mask(series, condition),
                    by_rank,
                )
            )
    return rows


if __name__ == "__main__":
    for r in run():
        print(r)

"""Timeline benchmarks: each operation against its literal pandas form, run in
the same process on the same data: a year of 15-minute steps in
Europe/Stockholm (35040 steps) and the one-day window of the autumn clock
change (100 steps).

Two operations are also set beside their floor, the least work that
produces the same output (rows "...: literal" and "...: floor"; the floor
row's ratio is ours / floor):
- Timeline.build + the first get_as: the accessor table copied once
  (every value written into a new frame of the same layout) and the period
  starts taken from their known positions;
- top-N per period on a series indexed by the timeline's steps: the
  selection alone (each value's period number known in advance, one pass
  keeping each period's best N, the mask written)."""

import datetime as dt
import statistics
import time
import zoneinfo

import numpy as np
import pandas as pd

from zedozevaza.bindings import _engine as E

# The literal pandas forms are the ones the tests check the fast paths against.
from engine_internals import engine_internals
from reference import timeline as literal

TZ = zoneinfo.ZoneInfo("Europe/Stockholm")
WINDOWS = {
    "year": (dt.datetime(2025, 1, 1, tzinfo=TZ), dt.datetime(2026, 1, 1, tzinfo=TZ)),
    "day": (dt.datetime(2025, 10, 26, tzinfo=TZ), dt.datetime(2025, 10, 27, tzinfo=TZ)),
}


def literal_build(start, end):
    return literal.accessors(literal.steps(start, end), TZ)


# --- measuring -----------------------------------------------------------


def median_time(fn, budget=1.0, min_runs=3, max_runs=200):
    times = []
    t_end = time.perf_counter() + budget
    while len(times) < min_runs or (len(times) < max_runs and time.perf_counter() < t_end):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def with_floor(op, label, ours, literal_form, floor):
    fast, slow, least = median_time(ours), median_time(literal_form), median_time(floor)
    return [(op, label, fast, slow / fast), (f"{op}: literal", label, slow, None),
            (f"{op}: floor", label, least, fast / least)]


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


def run():
    rows = []
    for size, (start, end) in WINDOWS.items():
        label = size
        fast = median_time(lambda: E.Timeline.build(tz=TZ, start_time=start, end_time=end, holidays=[]))
        slow = median_time(lambda: E.Timeline(literal_build(start, end), []))
        rows.append(("Timeline.build", label, fast, slow / fast))

        table = literal_build(start, end)
        rng = np.random.default_rng(1)
        series = pd.Series(np.round(rng.normal(size=len(table)), 2), index=table.index)

        rows += with_floor(
            "Timeline.build + get_as(HOURLY)", label,
            lambda: E.Timeline.build(tz=TZ, start_time=start, end_time=end, holidays=[]).get_as(E.Resolution.HOURLY),
            lambda: literal.period_starts(literal_build(start, end), E._RESOLUTION_ACCESSORS[E.Resolution.HOURLY]),
            build_floor(table, E._RESOLUTION_ACCESSORS[E.Resolution.HOURLY]))

        # A fresh timeline for every call: nothing cached, as in one
        # pipeline run that asks once.
        for resolution, cols in E._RESOLUTION_ACCESSORS.items():
            fast = median_time(lambda: E.Timeline(table, []).get_as(resolution))
            slow = median_time(lambda: literal.period_starts(table, cols))
            rows.append((f"get_as({resolution.name})", label, fast, slow / fast))

        # group_by and top-N on a timeline in use (built once, its period
        # numbers computed by an earlier call, as in a pipeline run), and on
        # a fresh timeline over the same table (nothing derived yet).
        built = E.Timeline.build(tz=TZ, start_time=start, end_time=end, holidays=[])
        agg = lambda g: g.sum(min_count=1)  # noqa: E731
        for resolution in [E.Resolution.HOURLY, E.Resolution.DAILY, E.Resolution.MONTHLY]:
            cols = E._RESOLUTION_ACCESSORS[resolution]
            slow = median_time(lambda: literal.group_by(table, series, cols, agg))
            built.group_by(series, resolution, agg)
            fast = median_time(lambda: built.group_by(series, resolution, agg))
            rows.append((f"group_by sum {resolution.name}", label, fast, slow / fast))
            fast = median_time(lambda: E.Timeline(table, []).group_by(series, resolution, agg))
            rows.append((f"group_by sum {resolution.name} (fresh)", label, fast, slow / fast))

        for resolution in [E.Resolution.DAILY, E.Resolution.HOURLY]:
            cols = E._RESOLUTION_ACCESSORS[resolution]
            condition = E.HighestCondition(n=3, resolution=resolution)
            slow = median_time(lambda: literal.top_n_mask(table, series, cols, 3, True), budget=3.0, min_runs=3, max_runs=5)
            built.build_condition_mask(series, condition)
            fast = median_time(lambda: built.build_condition_mask(series, condition))
            rows.append((f"top-3 per {resolution.name.lower()}", label, fast, slow / fast))
            fast = median_time(lambda: E.Timeline(table, []).build_condition_mask(series, condition))
            rows.append((f"top-3 per {resolution.name.lower()} (fresh)", label, fast, slow / fast))
            floor = top_n_floor(table, series, cols, 3)
            assert np.array_equal(floor(), built.build_condition_mask(series, condition))
            fast = median_time(lambda: built.build_condition_mask(series, condition))
            rows.append((f"top-3 per {resolution.name.lower()}: literal", label, slow, None))
            rows.append((f"top-3 per {resolution.name.lower()}: floor", label, median_time(floor), fast / median_time(floor)))
    return rows


if __name__ == "__main__":
    for op, size, seconds, ratio in run():
        print(f"{op:34} {size:6} {seconds * 1e3:10.3f} ms   x{ratio:8.1f}")

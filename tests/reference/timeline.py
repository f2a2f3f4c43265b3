"""The pandas expressions the timeline's fast paths must reproduce."""

import datetime as dt

import numpy as np
import pandas as pd


def steps(start, end):
    utc = dt.UTC
    s, e = start.astimezone(utc), end.astimezone(utc)
    result = pd.date_range(s, e, freq="15min", inclusive="left")
    # date_range keeps the start of an empty window: an end at or before the
    # start gives no step.
    return result if e > s else result[:0]


def _less(a, b):
    # aware values compare as instants, anything else as the interpreter does
    if all(hasattr(x, "utcoffset") and x.utcoffset() is not None for x in (a, b)):
        return a.astimezone(dt.UTC) < b.astimezone(dt.UTC)
    return a < b


def _period_end(ts, period, tz):
    # shorter than a day: absolute time; otherwise calendar arithmetic in tz
    if not (period.years or period.months or period.days):
        return (ts.astimezone(dt.UTC) + period).astimezone(tz)
    return ts.astimezone(tz) + period


def window(tz, spans, start_time=None, end_time=None):
    """The bounds build_timeline gives Timeline.build for spans of (first, last, period)."""
    if start_time is not None and end_time is not None:
        start, end = start_time, end_time
        for first, last, period in spans:
            for ts in (first, last):
                ts_end = _period_end(ts, period, tz)
                if not (_less(ts, end_time) and _less(start_time, ts_end)):
                    continue
                if _less(ts, start):
                    start = ts
                if _less(end, ts_end):
                    end = ts_end
        return start, end
    start = end = None
    for first, last, period in spans:
        ts_end = _period_end(last, period, tz)
        if start is None or _less(first, start):
            start = first
        if end is None or _less(end, ts_end):
            end = ts_end
    return start, end


def accessors(timeseries, local_tz):
    local = timeseries.tz_convert(local_tz)
    local_naive = local.tz_localize(None)
    utc_naive = timeseries.tz_localize(None)
    iso = local_naive.isocalendar().astype("int64")
    return pd.DataFrame(
        {
            "iso_year": iso["year"].to_numpy(),
            "week": iso["week"].to_numpy(),
            "day_of_week": iso["day"].to_numpy(),
            "year": local_naive.year,
            "month": local_naive.month,
            "day": local_naive.day,
            "hour": local_naive.hour,
            "minute": local_naive.minute,
            # The instants' difference, in nanoseconds whatever the unit.
            "utc_offset": (local_naive.asi8 - utc_naive.asi8)
            * (pd.Timedelta(1, unit=local_naive.unit) // pd.Timedelta(1, unit="ns")),
            "utc": timeseries,
            "date": local_naive.date,
        },
        index=local,
    )


def period_starts(table, cols):
    return table.index[~table[cols].duplicated()]


def group_values(table, series, cols):
    joined = series.to_frame("value").join(table, how="inner")
    return joined.groupby(cols, sort=False)["value"]


def group_by(table, series, cols, agg_func):
    result = agg_func(group_values(table, series, cols))
    result.index = period_starts(table, cols)
    result.index.name = None
    return result


def top_n_mask(table, series, cols, n, highest):
    grouped = group_values(table, series, cols)
    chosen = grouped.nlargest(n) if highest else grouped.nsmallest(n)
    return np.asarray(series.index.isin(chosen.index.get_level_values(-1)))


def _local_periods(local, resolution):
    """Which local period of `resolution` each stamp of `local` (a
    DatetimeIndex in its zone) lies in: an hour by its wall clock and UTC
    offset, a day by its date, a week by its Monday, a month and a year by the
    local calendar."""
    wall = local.tz_localize(None)
    offset = wall - local.tz_convert("UTC").tz_localize(None)
    if resolution == "quarter_hourly":
        return pd.DataFrame({"at": wall.floor("15min"), "offset": offset})
    if resolution == "hourly":
        return pd.DataFrame({"at": wall.floor("h"), "offset": offset})
    freq = {"daily": "D", "weekly": "W-SUN", "monthly": "M", "yearly": "Y"}[resolution]
    return pd.DataFrame({"at": wall.to_period(freq).astype(str)})


def period_own_start(step, resolution):
    """The own start of the local period of `resolution` (its value text) that
    `step` (a Timestamp in the local zone) lies in: the earliest quarter hour
    of UTC, at most a year and a week before, in that period."""
    quarters = 4 * 24 * 373
    grid = pd.date_range(end=step.tz_convert("UTC").floor("15min"), periods=quarters, freq="15min")
    local = grid.tz_convert(step.tz)
    periods = _local_periods(local, resolution)
    same = (periods == periods.iloc[-1]).all(axis=1).to_numpy()
    return local[int(same.argmax())]

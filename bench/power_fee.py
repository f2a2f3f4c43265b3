"""A realistic power fee on data over a year of 15-minute kW readings in
Europe/Stockholm (35040 steps in 2025): the hourly mean of the readings, the
three highest hours of each month, their monthly mean, times 59 SEK/kW.

The timeline is built once, as the cost service builds it; run_pipeline is
timed against the same four functions written out by hand with pandas
(align the readings, resample to hours, the top three per month, resample
to months, multiply), in the same process on the same data, after checking
that both give the same bill bit for bit. Two hand forms of the top three
are timed (group-wise rank and group-wise nlargest); the ratio is the faster
one's time over the run's.

The row below it times the step that dominates the run, the hourly mean
(Aggregate.compute), against pandas' resample of the aligned readings.
"""

import datetime as dt
import uuid

import numpy as np
import pandas as pd
from timing import median_time

import zedozevaza.bindings._engine as E

ZONE = "Europe/Stockholm"
PRICE = 59.0


def ds(id, resolution, unit):
    return E.Dataset(id=id, resolution=resolution, unit=unit)


POWER = ds("grid-import-power", "quarter_hourly", "kW")
HOURLY = ds("hourly_power", "hourly", "kW")
TOP_3 = ds("top_3_power", "hourly", "kW")
PEAK = ds("monthly_peak_power", "monthly", "kW")
COST = ds("cost", "monthly", "SEK")
COMPONENT = E.TariffComponent(
    id=uuid.uuid4(), name="power fee", applicable_from=None, applicable_to=None, timezone=ZONE, datasets=[POWER],
    functions=[
        E.Aggregate(input=POWER, resolution="hourly", aggregation_function="mean", output=HOURLY),
        E.Select(input=HOURLY, condition={"type": "highest", "n": 3, "resolution": "monthly"}, output=TOP_3),
        E.Aggregate(input=TOP_3, resolution="monthly", aggregation_function="mean", output=PEAK),
        E.Multiply(left=PEAK, right=E.Level(value=PRICE, unit="SEK_per_kW"), output=COST),
    ],
    cost=COST)


def readings():
    """A year of kW readings keyed in UTC, as a metering service sends them
    (rounded to 10 W, so equal hours occur)."""
    tz = E.timezone_from_str(ZONE)
    stamps = pd.date_range(dt.datetime(2025, 1, 1, tzinfo=tz), dt.datetime(2026, 1, 1, tzinfo=tz), freq="15min",
                           inclusive="left").tz_convert("UTC")
    return pd.Series(np.round(np.random.default_rng(5).gamma(2.0, 1.5, len(stamps)), 2), index=stamps)


def aligned(power, steps):
    return power.reindex(steps, fill_value=0.0)


def top_3_by_rank(hourly):
    months = [hourly.index.year, hourly.index.month]
    return hourly.where(hourly.groupby(months).rank(method="first", ascending=False) <= 3)


def top_3_by_nlargest(hourly):
    chosen = hourly.groupby([hourly.index.year, hourly.index.month], group_keys=False).nlargest(3).index
    return hourly.where(hourly.index.isin(chosen))


def by_hand(power, steps, top_3):
    """The bill written out with pandas, one step per function."""
    hourly = aligned(power, steps).resample("h").mean()
    return top_3(hourly).resample("MS").mean() * PRICE


def run():
    power = readings()
    inputs = {POWER: power}
    tl = E.build_timeline([COMPONENT], inputs, [])
    steps = tl.get_as(E.Resolution.QUARTER_HOURLY)
    n = len(steps)

    def ours():
        return E.run_pipeline([COMPONENT], inputs, timeline=tl)

    cost = ours().all_series["cost"]
    forms = (top_3_by_rank, top_3_by_nlargest)
    for form in forms:
        bill = by_hand(power, steps, form)
        assert cost.index.equals(bill.index) and np.array_equal(cost.to_numpy(), bill.to_numpy()), form.__name__
    t_ours = median_time(ours)
    t_pandas = min(median_time(lambda f=form: by_hand(power, steps, f)) for form in forms)
    rows = [("power fee on data, 4 functions, vs pandas", n, t_ours, t_pandas / t_ours)]

    quarter_hours = aligned(power, steps)
    hourly_mean = COMPONENT.functions[0]
    assert hourly_mean.compute(tl, input=quarter_hours).equals(quarter_hours.resample("h").mean())
    t_ours = median_time(lambda: hourly_mean.compute(tl, input=quarter_hours))
    t_pandas = median_time(lambda: quarter_hours.resample("h").mean())
    rows.append(("  Aggregate.compute hourly mean vs resample", n, t_ours, t_pandas / t_ours))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)

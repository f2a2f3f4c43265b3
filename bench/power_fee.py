"""A realistic power fee on a year of 15-minute kW readings in
Europe/Stockholm (35040 steps in 2025): the hourly mean of the readings, the
three highest hours of each month, their monthly mean, times 59 SEK/kW.

calculate_cost is timed as a user calls it (the tariff registered in the
catalogue, the readings given as a dict, the timeline built inside, as the
call builds it for each component), against the same bill written out by
hand with pandas as a competent user writes it (align the readings, resample
to hours, the top three per month by groupby rank, resample to months,
multiply), after checking that both give the same bill bit for bit. The
second row times only the engine's part of the call (build_timeline and
run_pipeline, the readings already a series) against the same pandas bill.

The row below them times the step that dominates the run, the hourly mean
(Aggregate.compute), against pandas' resample of the aligned readings.
"""

import asyncio
import datetime as dt
import uuid

import numpy as np
import pandas as pd
from timing import Row, drive, interleaved

import zedozevaza.bindings._engine as E
from zedozevaza import api_client
from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.models import Dataset

ZONE = "Europe/Stockholm"
PRICE = 59.0
START, END = dt.datetime(2025, 1, 1), dt.datetime(2026, 1, 1)


def ds(id, resolution, unit):
    return {"id": id, "resolution": resolution, "unit": unit}


POWER = ds("grid-import-power", "quarter_hourly", "kW")
HOURLY = ds("hourly_power", "hourly", "kW")
TOP_3 = ds("top_3_power", "hourly", "kW")
PEAK = ds("monthly_peak_power", "monthly", "kW")
COST = ds("cost", "monthly", "SEK")
TARIFF = {
    "id": str(uuid.UUID("0b6f3a1e-59a3-4f44-8d47-5f0e5b2f7c01")),
    "name": "power fee on data",
    "tariff_components": [
        {
            "id": str(uuid.uuid4()),
            "name": "power fee",
            "timezone": ZONE,
            "datasets": [POWER],
            "functions": [
                {
                    "type": "aggregate",
                    "input": POWER,
                    "resolution": "hourly",
                    "aggregation_function": "mean",
                    "output": HOURLY,
                },
                {
                    "type": "select",
                    "input": HOURLY,
                    "condition": {"type": "highest", "n": 3, "resolution": "monthly"},
                    "output": TOP_3,
                },
                {
                    "type": "aggregate",
                    "input": TOP_3,
                    "resolution": "monthly",
                    "aggregation_function": "mean",
                    "output": PEAK,
                },
                {
                    "type": "multiply",
                    "left": PEAK,
                    "right": {"value": PRICE, "unit": "SEK_per_kW"},
                    "output": COST,
                },
            ],
            "cost": COST,
        }
    ],
}


def readings(tz):
    """A year of kW readings keyed in UTC, as a metering service sends them
    (rounded to 10 W, so equal hours occur)."""
    stamps = pd.date_range(
        START.replace(tzinfo=tz), END.replace(tzinfo=tz), freq="15min", inclusive="left"
    ).tz_convert("UTC")
    return pd.Series(np.round(np.random.default_rng(5).gamma(2.0, 1.5, len(stamps)), 2), index=stamps)


def by_hand(power):
    """The bill written out with pandas as a competent user writes it: the
    readings (which cover the year) taken to local time through pandas' own
    zone handling (the zone by name, converted vectorised), the top three of
    each month by groupby rank (one pass), not nlargest per group."""
    hourly = power.tz_convert(ZONE).resample("h").mean()
    months = [hourly.index.year, hourly.index.month]
    top_3 = hourly.where(hourly.groupby(months).rank(method="first", ascending=False) <= 3)
    return top_3.resample("MS").mean() * PRICE


def run():
    tariff_id = api_client.register_tariff(TARIFF)
    tz = E.timezone_from_str(ZONE)
    start, end = START.replace(tzinfo=tz), END.replace(tzinfo=tz)
    power = readings(tz)
    n = len(power)
    data = {Dataset(**POWER): dict(zip(power.index.to_pydatetime(), power.tolist()))}
    bindings = LogicBindings("bench")
    calculate = lambda: drive(bindings.calculate_cost(tariff_id, start, end, data))  # noqa: E731
    asyncio.run(bindings.calculate_cost(tariff_id, start, end, data))  # fills the tariff and holiday caches

    component = E.TariffComponent.model_validate(TARIFF["tariff_components"][0])
    inputs = {E.Dataset(**POWER): power}

    def engine():
        timeline = E.build_timeline([component], inputs, [], start_time=start, end_time=end)
        return E.run_pipeline(components=[component], inputs=inputs, timeline=timeline)

    steps = E.build_timeline([component], inputs, [], start_time=start, end_time=end).get_as(
        E.Resolution.QUARTER_HOURLY
    )
    bill = by_hand(power)
    cost = engine().all_series["cost"]
    # The same instants (the zones are different objects) and the same numbers.
    assert np.array_equal(cost.index.asi8, bill.index.asi8) and np.array_equal(
        cost.to_numpy(), bill.to_numpy()
    )
    assert list(calculate()[0].cost.values()) == bill.tolist()

    t_call, t_engine, t_pandas = interleaved(calculate, engine, lambda: by_hand(power))
    rows = [
        Row("power fee calculate_cost, 4 functions, vs pandas", n, t_call, t_pandas),
        Row("  build_timeline + run_pipeline vs pandas", n, t_engine, t_pandas),
    ]

    timeline = E.build_timeline([component], inputs, [], start_time=start, end_time=end)
    quarter_hours = power.reindex(steps, fill_value=0.0)
    hourly_mean = component.functions[0]
    assert hourly_mean.compute(timeline, input=quarter_hours).equals(quarter_hours.resample("h").mean())
    t_ours, t_pandas = interleaved(
        lambda: hourly_mean.compute(timeline, input=quarter_hours), lambda: quarter_hours.resample("h").mean()
    )
    rows.append(Row("  Aggregate.compute hourly mean vs resample", n, t_ours, t_pandas))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)

"""LogicBindings on a year of hourly grid import under the catalogue's
four-component Swedish power tariff (subscription, monthly power fee on
winter weekday high-load hours, transfer fee, energy tax), caches warm.

- calculate_cost against a hand-written pandas computation of the same bill
  (ratio: pandas time over calculate_cost time; above 1 is faster);
- add_to_highs_model (the caller's model and input columns made untimed) against
  HiGHS's own ingest of the resulting model (passModel of the same columns
  and rows; ratio: ingest time over build time, so below 1 is what building
  costs beyond ingesting).
"""

from __future__ import annotations

import asyncio
import datetime
import json
import pathlib
import statistics
import time
import uuid
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd

from timing import median_time

from zedozevaza import api_client
from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.models import Dataset

TARIFF = uuid.UUID("7bf2a4ff-929c-4f67-90dd-be5f461addd3")
ZONE = ZoneInfo("Europe/Stockholm")
START = datetime.datetime(2025, 1, 1, tzinfo=ZONE)
END = datetime.datetime(2026, 1, 1, tzinfo=ZONE)
ENERGY = Dataset(id="grid-import-energy", resolution="hourly", unit="kWh")


def synthetic_year():
    index = pd.date_range(START, END, freq="h", inclusive="left")
    rng = np.random.default_rng(11)
    hour = index.hour.to_numpy()
    winter = 0.5 + 0.5 * np.cos(2 * np.pi * (index.dayofyear.to_numpy() - 15) / 365.0)
    values = 0.4 + 1.5 * winter + 0.8 * np.exp(-((hour - 18) ** 2) / 4.0) + rng.gamma(2.0, 0.15, len(index))
    return pd.Series(values, index=index)


def drive(coro):
    """Runs a coroutine that completes without suspending (warm caches)."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("the coroutine suspended")


def pandas_bill(energy: pd.Series, tariff: dict, holidays: set) -> list[pd.Series]:
    """The same four components, written directly in pandas."""
    subscription, power, transfer, tax = tariff["tariff_components"]
    months = energy.resample("MS")
    fee = subscription["functions"][0]["value"]["value"]
    costs = [pd.Series(fee, index=months.sum().index)]

    divide, mask, _select, _aggregate, multiply = power["functions"]
    window = mask["condition"]["condition"]["conditions"]
    kw = energy / divide["denominator"]["value"]
    idx = kw.index
    high_load = (
        idx.month.isin(window[0]["months"])
        & (idx.dayofweek + 1).isin(window[1]["days"])
        & (idx.hour >= 7)
        & (idx.hour < 19)
        & ~pd.Index(idx.date).isin(holidays)
    )
    kw = kw.where(high_load, 0.0)
    top3 = kw.groupby(idx.tz_localize(None).to_period("M")).apply(lambda s: s.nlargest(3).mean())
    costs.append(pd.Series(top3.to_numpy() * multiply["right"]["value"], index=costs[0].index))

    for component in (transfer, tax):
        rate = component["functions"][0]["right"]["value"]
        costs.append((energy * rate).resample("MS").sum())
    return costs


def run():
    tariff = json.loads(
        (pathlib.Path(api_client.__file__).parent / "tariffs" / "se_power_tariff.json").read_text(encoding="utf-8"))
    energy = synthetic_year()
    # Keys in UTC: zone-local datetimes of the repeated autumn hour compare
    # equal in Python and would collapse into one dict entry.
    data = {ENERGY: dict(zip(energy.index.tz_convert("UTC").to_pydatetime(), energy.tolist()))}
    bindings = LogicBindings("bench")
    asyncio.run(bindings.calculate_cost(TARIFF, START, END, data))  # warms both caches

    occurrences = asyncio.run(api_client.APIClient(api_key="bench").list_holidays(
        start_year=2025, end_year=2025,
        holiday=tariff["tariff_components"][1]["functions"][1]["condition"]["condition"]["conditions"][3]["holidays"]))
    holidays = {o.date for o in occurrences}

    ours = drive(bindings.calculate_cost(TARIFF, START, END, data))
    theirs = pandas_bill(energy, tariff, holidays)
    for cost, expected in zip(ours, theirs):
        np.testing.assert_allclose(list(cost.cost.values()), expected.to_numpy(), rtol=1e-9)

    t_ours = median_time(lambda: drive(bindings.calculate_cost(TARIFF, START, END, data)), repeat=5)
    t_pandas = median_time(lambda: pandas_bill(energy, tariff, holidays), repeat=5)
    rows = [("calculate_cost, 4 components, year", len(energy), t_ours, t_pandas / t_ours)]

    def model_with_inputs():
        h = highspy.Highs()
        h.silent()
        columns = {t: h.addVariable(lb=0.0, ub=100.0) for t in data[ENERGY]}
        return h, {ENERGY: columns}

    # Each run needs a fresh model, so the model and the caller's input
    # columns are made outside the timed part.
    samples = []
    for _ in range(7):
        h, variables = model_with_inputs()
        began = time.perf_counter()
        drive(bindings.add_to_highs_model(TARIFF, START, END, {}, variables, h))
        samples.append(time.perf_counter() - began)
    t_build = statistics.median(samples)
    lp = h.getLp()

    def ingest():
        fresh = highspy.Highs()
        fresh.silent()
        fresh.passModel(lp)

    t_ingest = median_time(ingest, repeat=5)
    rows.append((f"add_to_highs_model, year ({lp.num_col_} cols, {lp.num_row_} rows)", len(energy), t_build,
                 t_ingest / t_build))
    return rows


if __name__ == "__main__":
    for row in run():
        print(row)

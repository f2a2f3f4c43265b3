"""A year of a household's grid tariff, with and without a home battery.

1. Prices a catalogue tariff over a year of synthetic 15-minute household
   load with ``LogicBindings.calculate_cost`` (printed per component and month).
2. Builds a HiGHS model of a home battery (charge, discharge, state of charge,
   grid import = load + charge - discharge), adds the same tariff's cost to it
   with ``add_to_highs_model``, minimises the bill and prints it beside the
   bill without the battery.
3. Writes a PNG plot of one winter week: load, grid import with the battery and
   the month's peak hour.

Run it with ``make demo``.
"""

from __future__ import annotations

import argparse
import asyncio
import datetime as dt
import os
import uuid
from pathlib import Path
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd

from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.api_client import APIClient
from zedozevaza.models import Dataset, Holiday

ZONE = ZoneInfo("Europe/Stockholm")

# Tariffs of the client's offline catalogue, by a short name. The Norwegian
# capacity-step tariff is left out: its tiers are closed intervals in a model,
# so an optimiser parks the month's peaks exactly on a step boundary and books
# the cheaper step, while the bill on data puts that value in the upper step.
TARIFFS = {
    "se-power": "7bf2a4ff-929c-4f67-90dd-be5f461addd3",  # monthly power fee on winter peak hours
    "se-time-of-use": "966adf77-1aa6-4128-b0c2-066aaf4453b0",  # winter/night energy split
}
STEP_HOURS = 0.25

# The battery: 10 kWh usable, 5 kW each way, 95 % efficient each way, and a
# small wear cost per kWh it delivers (so it cycles only where that pays).
CAPACITY_KWH = 10.0
POWER_KW = 5.0
EFFICIENCY = 0.95
WEAR_PER_KWH = 0.05


def household_load(start: dt.datetime, end: dt.datetime, seed: int = 7) -> pd.Series:
    """Mean power in kW of every 15-minute step: a base load, morning and
    evening peaks, electric heating that follows the season, and noise."""
    index = pd.date_range(start, end, freq="15min", inclusive="left")
    rng = np.random.default_rng(seed)
    hour = index.hour + index.minute / 60.0
    day_of_year = index.day_of_year.to_numpy()
    winter = 0.5 + 0.5 * np.cos(2 * np.pi * (day_of_year - 15) / 365.0)
    daily = (
        0.35
        + 1.2 * np.exp(-((hour - 7.5) ** 2) / 1.5)
        + 2.0 * np.exp(-((hour - 18.5) ** 2) / 3.0)
    )
    heating = 2.5 * winter * (1.0 + 0.3 * np.cos(2 * np.pi * (hour - 4) / 24.0))
    noise = rng.gamma(2.0, 0.15, size=len(index))
    return pd.Series(daily + heating + noise, index=index, name="load_kw")


def dataset_values(dataset: Dataset, power_kw: pd.Series) -> pd.Series:
    """The tariff input `dataset` from 15-minute mean power: energy per period
    in kWh, or mean power per period in kW."""
    unit = str(getattr(dataset.unit, "value", dataset.unit))
    resolution = str(getattr(dataset.resolution, "value", dataset.resolution))
    rule = {"quarter_hourly": "15min", "hourly": "h"}.get(resolution)
    if rule is None:
        raise SystemExit(f"the demo feeds only 15-minute or hourly inputs, not {resolution}")
    if unit == "kWh":
        return (power_kw * STEP_HOURS).resample(rule).sum()
    if unit == "kW":
        return power_kw.resample(rule).mean()
    raise SystemExit(f"the demo feeds only kWh or kW inputs, not {unit}")


def utc_stamps(index: pd.DatetimeIndex) -> list[dt.datetime]:
    """Keys for the tariff inputs: UTC datetimes. Local wall-clock datetimes of
    one zone compare equal across the repeated autumn hour, so a mapping keyed
    by them would lose an hour."""
    return list(index.tz_convert("UTC").to_pydatetime())


def as_mapping(series: pd.Series) -> dict[dt.datetime, float]:
    return dict(zip(utc_stamps(series.index), series.to_numpy(dtype=float).tolist()))


def monthly_table(costs) -> pd.DataFrame:
    columns = {}
    for cost in costs:
        series = pd.Series(cost.cost, dtype=float)
        if series.empty:
            continue
        series.index = pd.DatetimeIndex(series.index).tz_convert(ZONE)
        columns[cost.component.name] = series.groupby(series.index.strftime("%Y-%m")).sum()
    table = pd.DataFrame(columns).fillna(0.0)
    table["total"] = table.sum(axis=1)
    return table


class BatteryModel:
    """Columns and rows of the battery in a HiGHS model, one per 15-minute step:
    charge and discharge energy (kWh per step), state of charge (kWh) and grid
    import (kWh per step), with grid import = load + charge - discharge."""

    def __init__(self, model: highspy.Highs, load_kw: pd.Series) -> None:
        self.model = model
        self.index = load_kw.index
        n = len(load_kw)
        step_limit = POWER_KW * STEP_HOURS

        def add(lb: float, ub: float) -> np.ndarray:
            first = model.getNumCol()
            model.addCols(n, np.zeros(n), np.full(n, lb), np.full(n, ub), 0,
                          np.empty(0, np.int32), np.empty(0, np.int32), np.empty(0))
            return np.arange(first, first + n, dtype=np.int32)

        self.charge = add(0.0, step_limit)
        self.discharge = add(0.0, step_limit)
        self.soc = add(0.0, CAPACITY_KWH)
        self.grid_ub = (load_kw.max() + POWER_KW) * STEP_HOURS
        self.grid = add(0.0, self.grid_ub)
        energy = (load_kw * STEP_HOURS).to_numpy()

        # grid - charge + discharge = load
        self._rows(energy, energy, [(self.grid, 1.0), (self.charge, -1.0), (self.discharge, 1.0)])
        # soc_t - soc_(t-1) - eff * charge_t + discharge_t / eff = 0, empty at the start
        previous = np.concatenate([[-1], self.soc[:-1]])
        terms = [(self.soc, 1.0), (previous, -1.0), (self.charge, -EFFICIENCY),
                 (self.discharge, 1.0 / EFFICIENCY)]
        self._rows(np.zeros(n), np.zeros(n), terms)

    def _rows(self, lower, upper, terms) -> None:
        n = len(lower)
        cols = np.stack([t[0] for t in terms], axis=1)
        coefs = np.broadcast_to(np.array([t[1] for t in terms]), cols.shape)
        keep = cols >= 0
        counts = keep.sum(axis=1)
        starts = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int32)
        self.model.addRows(n, np.asarray(lower, float), np.asarray(upper, float), int(counts.sum()),
                           starts, cols[keep].astype(np.int32), coefs[keep].astype(float))

    def handles(self, dataset: Dataset) -> dict[dt.datetime, highspy.highs.highs_var]:
        """Solver variables of a tariff input: grid import per step in kWh, or
        its mean power per hour in kW through one new column per hour."""
        unit = str(getattr(dataset.unit, "value", dataset.unit))
        resolution = str(getattr(dataset.resolution, "value", dataset.resolution))
        if resolution == "quarter_hourly" and unit == "kWh":
            cols, stamps = self.grid, self.index
        else:
            per_period = 1 if resolution == "quarter_hourly" else 4
            hours = per_period * STEP_HOURS
            factor = 1.0 / hours if unit == "kW" else 1.0
            groups = np.arange(len(self.grid)) // per_period
            stamps = self.index[::per_period]
            m = len(stamps)
            first = self.model.getNumCol()
            ub = factor * per_period * self.grid_ub
            self.model.addCols(m, np.zeros(m), np.zeros(m), np.full(m, ub), 0,
                               np.empty(0, np.int32), np.empty(0, np.int32), np.empty(0))
            cols = np.arange(first, first + m, dtype=np.int32)
            # period value - factor * sum of the period's grid import = 0
            entries = np.concatenate([cols, self.grid])
            rows = np.concatenate([np.arange(m), groups])
            values = np.concatenate([np.ones(m), np.full(len(self.grid), -factor)])
            order = np.argsort(rows, kind="stable")
            starts = np.searchsorted(rows[order], np.arange(m)).astype(np.int32)
            self.model.addRows(m, np.zeros(m), np.zeros(m), len(entries), starts,
                               entries[order].astype(np.int32), values[order])
        return {stamp: highspy.highs.highs_var(int(col), self.model)
                for stamp, col in zip(utc_stamps(stamps), cols)}


async def main(args: argparse.Namespace) -> None:
    year = args.year
    start = dt.datetime(year, 1, 1, tzinfo=ZONE)
    end = dt.datetime(year + 1, 1, 1, tzinfo=ZONE)
    tariff_id = uuid.UUID(TARIFFS[args.tariff])
    bindings = LogicBindings(os.environ.get("ZEDOZEVAZA_API_KEY", "demo-key"))

    load_kw = household_load(start, end)
    datasets = await bindings.get_input_datasets(tariff_id, start, end)
    data = {d: as_mapping(dataset_values(d, load_kw)) for d in datasets}
    print(f"Tariff {args.tariff} ({tariff_id}), {year}, inputs: "
          + ", ".join(f"{d.id} ({d.unit}, {d.resolution})" for d in datasets))
    print(f"Household load: {load_kw.sum() * STEP_HOURS:,.0f} kWh in the year, "
          f"peak {load_kw.max():.1f} kW\n")

    costs = await bindings.calculate_cost(tariff_id, start, end, data)
    table = monthly_table(costs)
    print("Bill without a battery, per component and month:")
    print(table.round(2).to_string())
    bill_without = float(table["total"].sum())

    model = highspy.Highs()
    model.setOptionValue("output_flag", False)
    battery = BatteryModel(model, load_kw)
    variables = {d: battery.handles(d) for d in datasets}
    model_costs = await bindings.add_to_highs_model(tariff_id, start, end, {}, variables, model)
    constant = 0.0
    objective: dict[int, float] = {int(c): WEAR_PER_KWH for c in battery.discharge}
    for cost in model_costs:
        for value in cost.cost.values():
            if isinstance(value, highspy.highs.highs_var):
                objective[int(value)] = objective.get(int(value), 0.0) + 1.0
            else:
                constant += float(value)
    cols = np.fromiter(objective, dtype=np.int32)
    model.changeColsCost(len(cols), cols, np.fromiter(objective.values(), dtype=float))
    model.changeObjectiveSense(highspy.ObjSense.kMinimize)
    model.run()
    if model.getModelStatus() != highspy.HighsModelStatus.kOptimal:
        status = model.modelStatusToString(model.getModelStatus())
        raise SystemExit(f"the battery model did not solve: {status}")
    solution = np.asarray(model.getSolution().col_value)
    tariff_cols = [int(v) for cost in model_costs for v in cost.cost.values()
                   if isinstance(v, highspy.highs.highs_var)]
    bill_in_model = float(solution[tariff_cols].sum()) + constant

    grid_kw = pd.Series(solution[battery.grid] / STEP_HOURS, index=load_kw.index)
    priced = await bindings.calculate_cost(
        tariff_id, start, end, {d: as_mapping(dataset_values(d, grid_kw)) for d in datasets})
    bill_with = float(monthly_table(priced)["total"].sum())
    cycled = float(solution[battery.discharge].sum())

    print(f"\nYearly bill without the battery: {bill_without:12,.2f}")
    print(f"Yearly bill with the battery:    {bill_with:12,.2f}  "
          f"(the tariff's cost in the solved model: {bill_in_model:,.2f})")
    print(f"Saving:                          {bill_without - bill_with:12,.2f}  "
          f"(the battery delivered {cycled:,.0f} kWh)")

    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    swedish = [h for h in Holiday if h.value.startswith("se/")]
    holidays = await APIClient(api_key="demo-key").list_holidays(start_year=year, end_year=year, holiday=swedish)
    plot_week(load_kw, grid_kw, {o.date for o in holidays}, out)
    print(f"\nPlot of a winter week: {out.resolve()}")


def plot_week(load_kw: pd.Series, grid_kw: pd.Series, holidays: set[dt.date], path: Path) -> None:
    """Hourly means of a winter week: the load, the grid import with the
    battery, and each one's highest hour of the month in the hours the power
    fee counts (weekdays 07-19 outside public holidays, shaded)."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    year = load_kw.index[0].year
    load_h = load_kw.resample("h").mean()
    grid_h = grid_kw.resample("h").mean()
    january = load_h.index.month == 1
    workday = (load_h.index.day_of_week < 5) & ~np.isin(load_h.index.date, list(holidays))
    counted = january & workday & (load_h.index.hour >= 7) & (load_h.index.hour < 19)
    week = (load_h.index >= pd.Timestamp(year, 1, 13, tz=ZONE)) & (load_h.index < pd.Timestamp(year, 1, 20, tz=ZONE))

    fig, ax = plt.subplots(figsize=(12, 4.8))
    for offset in range(5):
        day = dt.datetime(year, 1, 13, tzinfo=ZONE) + dt.timedelta(days=offset)
        ax.axvspan(day + dt.timedelta(hours=7), day + dt.timedelta(hours=19), color="tab:orange", alpha=0.08, lw=0)
    ax.plot(load_h.index[week], load_h[week], color="tab:gray", lw=1.2, label="household load")
    ax.plot(grid_h.index[week], grid_h[week], color="tab:blue", lw=1.6, label="grid import with the battery")
    ax.axhline(load_h[counted].max(), color="tab:gray", ls="--", lw=1,
               label=f"January's peak fee hour without the battery ({load_h[counted].max():.1f} kW)")
    ax.axhline(grid_h[counted].max(), color="tab:red", ls="--", lw=1,
               label=f"January's peak fee hour with the battery ({grid_h[counted].max():.1f} kW)")
    ax.set_ylabel("kW (hourly mean)")
    ax.set_title(f"A winter week, {year}: the battery shaves the hours the power fee counts (shaded)")
    ax.legend(loc="upper right", fontsize=9)
    ax.grid(alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--year", type=int, default=2025)
    parser.add_argument("--tariff", default="se-power", choices=sorted(TARIFFS))
    parser.add_argument("--output", default="demo-output/winter_week.png")
    asyncio.run(main(parser.parse_args()))

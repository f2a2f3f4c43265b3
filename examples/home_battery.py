"""A year of a household's grid tariff, with and without a home battery.

1. Prices a catalogue tariff over a year of synthetic 15-minute household
   load with ``LogicBindings.calculate_cost`` (printed per component and month).
2. Builds a HiGHS model of a home battery (charge, discharge, state of charge,
   grid import = load + charge - discharge), adds the same tariff's cost to it
   with ``add_to_highs_model``, minimises the bill and prints it beside the
   bill without the battery.
3. Writes a PNG plot of one winter week: load and grid import with the
   battery against what the tariff charges in those hours (the hours a power
   fee counts and the month's highest of them, or the price per kWh where it
   changes), read from the tariff itself.

Run it with ``make demo``.
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import datetime as dt
import os
import uuid
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd

from zedozevaza.api_client import APIClient, register_tariff
from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.component_cost import ComponentCost
from zedozevaza.models import Dataset, Resolution, Tariff, TariffComponent, Unit

if TYPE_CHECKING:
    from matplotlib.figure import Figure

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
    daily = 0.35 + 1.2 * np.exp(-((hour - 7.5) ** 2) / 1.5) + 2.0 * np.exp(-((hour - 18.5) ** 2) / 3.0)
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


def utc_stamps(index: pd.Index) -> list[dt.datetime]:
    """Keys for the tariff inputs: UTC datetimes. Local wall-clock datetimes of
    one zone compare equal across the repeated autumn hour, so a mapping keyed
    by them would lose an hour."""
    return list(pd.DatetimeIndex(index).tz_convert("UTC").to_pydatetime())


def as_mapping(series: pd.Series) -> dict[dt.datetime, float]:
    return dict(zip(utc_stamps(series.index), series.to_numpy(dtype=float).tolist()))


def monthly_table(costs: Sequence[ComponentCost[float]]) -> pd.DataFrame:
    columns = {}
    for cost in costs:
        series = pd.Series(cost.cost, dtype=float)
        if series.empty:
            continue
        local = pd.DatetimeIndex(series.index).tz_convert(ZONE)
        series.index = local
        columns[cost.component.name] = series.groupby(local.strftime("%Y-%m")).sum()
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
            model.addCols(
                n,
                np.zeros(n),
                np.full(n, lb),
                np.full(n, ub),
                0,
                np.empty(0, np.int32),
                np.empty(0, np.int32),
                np.empty(0),
            )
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
        terms = [
            (self.soc, 1.0),
            (previous, -1.0),
            (self.charge, -EFFICIENCY),
            (self.discharge, 1.0 / EFFICIENCY),
        ]
        self._rows(np.zeros(n), np.zeros(n), terms)

    def _rows(self, lower: np.ndarray, upper: np.ndarray, terms: list[tuple[np.ndarray, float]]) -> None:
        n = len(lower)
        cols = np.stack([t[0] for t in terms], axis=1)
        coefs = np.broadcast_to(np.array([t[1] for t in terms]), cols.shape)
        keep = cols >= 0
        counts = keep.sum(axis=1)
        starts = np.concatenate([[0], np.cumsum(counts)[:-1]]).astype(np.int32)
        self.model.addRows(
            n,
            np.asarray(lower, float),
            np.asarray(upper, float),
            int(counts.sum()),
            starts,
            cols[keep].astype(np.int32),
            coefs[keep].astype(float),
        )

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
            self.model.addCols(
                m,
                np.zeros(m),
                np.zeros(m),
                np.full(m, ub),
                0,
                np.empty(0, np.int32),
                np.empty(0, np.int32),
                np.empty(0),
            )
            cols = np.arange(first, first + m, dtype=np.int32)
            # period value - factor * sum of the period's grid import = 0
            entries = np.concatenate([cols, self.grid])
            rows = np.concatenate([np.arange(m), groups])
            values = np.concatenate([np.ones(m), np.full(len(self.grid), -factor)])
            order = np.argsort(rows, kind="stable")
            starts = np.searchsorted(rows[order], np.arange(m)).astype(np.int32)
            self.model.addRows(
                m,
                np.zeros(m),
                np.zeros(m),
                len(entries),
                starts,
                entries[order].astype(np.int32),
                values[order],
            )
        return {
            stamp: highspy.highs.highs_var(int(col), self.model)
            for stamp, col in zip(utc_stamps(stamps), cols)
        }


async def main(args: argparse.Namespace) -> None:
    year = args.year
    start = dt.datetime(year, 1, 1, tzinfo=ZONE)
    end = dt.datetime(year + 1, 1, 1, tzinfo=ZONE)
    tariff_id = uuid.UUID(TARIFFS[args.tariff])
    bindings = LogicBindings(os.environ.get("ZEDOZEVAZA_API_KEY", "demo-key"))

    load_kw = household_load(start, end)
    datasets = await bindings.get_input_datasets(tariff_id, start, end)
    data = {d: as_mapping(dataset_values(d, load_kw)) for d in datasets}
    print(
        f"Tariff {args.tariff} ({tariff_id}), {year}, inputs: "
        + ", ".join(f"{d.id} ({d.unit}, {d.resolution})" for d in datasets)
    )
    print(f"Household load: {load_kw.sum() * STEP_HOURS:,.0f} kWh in the year, peak {load_kw.max():.1f} kW\n")

    tariff = await APIClient(api_key="demo-key").get_tariff(tariff_id)
    # What the tariff charges in each hour of January, where the plotted week lies.
    view = await tariff_view(bindings, tariff, start, dt.datetime(year, 2, 1, tzinfo=ZONE))

    costs = await bindings.calculate_cost(tariff_id, start, end, data)
    table = monthly_table(costs)
    print(f"Bill without a battery, per component and month ({view.currency}):")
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
    tariff_cols = [
        int(v) for cost in model_costs for v in cost.cost.values() if isinstance(v, highspy.highs.highs_var)
    ]
    bill_in_model = float(solution[tariff_cols].sum()) + constant

    grid_kw = pd.Series(solution[battery.grid] / STEP_HOURS, index=load_kw.index)
    priced = await bindings.calculate_cost(
        tariff_id, start, end, {d: as_mapping(dataset_values(d, grid_kw)) for d in datasets}
    )
    bill_with = float(monthly_table(priced)["total"].sum())
    cycled = float(solution[battery.discharge].sum())

    money = view.currency
    print(f"\nYearly bill without the battery: {bill_without:12,.2f} {money}")
    print(
        f"Yearly bill with the battery:    {bill_with:12,.2f} {money}  "
        f"(the tariff's cost in the solved model: {bill_in_model:,.2f} {money})"
    )
    print(
        f"Saving:                          {bill_without - bill_with:12,.2f} {money}  "
        f"(the battery delivered {cycled:,.0f} kWh)"
    )

    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    plot_week(load_kw, grid_kw, view, dt.datetime(year, 1, 13, tzinfo=ZONE), out)
    print(f"\nPlot of a winter week: {out.resolve()}")


@dataclasses.dataclass(frozen=True)
class TariffView:
    """What the plot shows of a tariff, hour by hour over a window."""

    currency: str  # the unit of the components' costs
    price_per_kwh: pd.Series  # the energy price of each hour, all components together
    power_fee_hours: pd.Series | None  # True in the hours a power fee counts; None without a power fee


def currency_of(tariff: Tariff) -> str:
    return ", ".join(sorted({str(c.cost.unit) for c in tariff.tariff_components}))


def power_fee_input(component: TariffComponent) -> str | None:
    """The series whose highest values per period the component charges, when it is a power fee."""
    for function in component.functions:
        if function.type == "select" and function.condition.type == "highest":
            return function.input.id
    return None


def hourly_cost_output(component: TariffComponent) -> str | None:
    """The component's last hourly series in money: what each hour costs, before the hours are summed."""
    money = {Unit.SEK, Unit.NOK, Unit.EUR}
    ids = [
        f.output.id
        for f in component.functions
        if f.output.resolution == Resolution.HOURLY and f.output.unit in money
    ]
    return ids[-1] if ids else None


def _dataset_ids(value: object) -> set[str]:
    """The ids of the datasets anywhere in a dumped function."""
    if isinstance(value, dict):
        found = {value["id"]} if {"id", "resolution", "unit"} <= value.keys() else set()
        return found.union(*(_dataset_ids(v) for v in value.values()))
    if isinstance(value, list):
        return set().union(*(_dataset_ids(v) for v in value))
    return set()


async def series_of(
    bindings: LogicBindings,
    component: TariffComponent,
    output_id: str,
    start: dt.datetime,
    end: dt.datetime,
    data: dict[Dataset, dict[dt.datetime, float]],
) -> pd.Series:
    """The component's series `output_id` on `data`: its pipeline up to the function that
    writes that series, registered as a tariff of its own and priced."""
    last = next(i for i, f in enumerate(component.functions) if f.output.id == output_id)
    functions = component.functions[: last + 1]
    read = set().union(*(_dataset_ids(f.model_dump(exclude={"output"})) for f in functions))
    part = TariffComponent(
        name=f"{component.name}: {output_id}",
        timezone=component.timezone,
        datasets=[d for d in component.datasets if d.id in read],
        functions=functions,
        cost=functions[-1].output,
    )
    tariff_id = register_tariff(Tariff(name=part.name, tariff_components=[part]))
    (cost,) = await bindings.calculate_cost(tariff_id, start, end, data)
    series = pd.Series(cost.cost, dtype=float)
    series.index = pd.DatetimeIndex(series.index).tz_convert(ZONE)
    return series


async def tariff_view(
    bindings: LogicBindings, tariff: Tariff, start: dt.datetime, end: dt.datetime
) -> TariffView:
    """The tariff's hourly energy price and power-fee hours from start to end, found by
    pricing its hourly stages on a steady use of 1 kW."""
    steady = pd.Series(1.0, index=pd.date_range(start, end, freq="15min", inclusive="left"))
    hours = pd.date_range(start, end, freq="h", inclusive="left")
    price = pd.Series(0.0, index=hours)
    counted = None
    for component in tariff.tariff_components:
        data = {d: as_mapping(dataset_values(d, steady)) for d in component.datasets}
        peak_input = power_fee_input(component)
        if peak_input is not None:
            power = await series_of(bindings, component, peak_input, start, end, data)
            counted = power.reindex(hours, fill_value=0.0) > 0.0
        elif (cost_id := hourly_cost_output(component)) is not None:
            price += (await series_of(bindings, component, cost_id, start, end, data)).reindex(
                hours, fill_value=0.0
            )
    return TariffView(currency_of(tariff), price, counted)


def week_figure(load_kw: pd.Series, grid_kw: pd.Series, view: TariffView, week_start: dt.datetime) -> Figure:
    """Hourly means of the week from `week_start`: the load and the grid import with the
    battery, against the hours a power fee counts (shaded) and the month's highest of
    them, or, without a power fee, the hours of the highest price (shaded) and the price."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    load_h = load_kw.resample("h").mean()
    grid_h = grid_kw.resample("h").mean()
    week = (load_h.index >= week_start) & (load_h.index < week_start + dt.timedelta(days=7))
    hours = load_h.index[week]

    fig, ax = plt.subplots(figsize=(12, 4.8))
    if view.power_fee_hours is not None:
        shaded = view.power_fee_hours.reindex(hours, fill_value=False)
        what = "the battery shaves the hours the power fee counts (shaded)"
    else:
        price = view.price_per_kwh.reindex(hours)
        shaded = price > price.min() if price.max() > price.min() else pd.Series(False, index=hours)
        what = "the battery moves grid import out of the dearest hours (shaded)"
    for hour in hours[shaded.to_numpy()]:
        ax.axvspan(hour, hour + dt.timedelta(hours=1), color="tab:orange", alpha=0.08, lw=0)
    ax.plot(hours, load_h[week], color="tab:gray", lw=1.2, label="household load")
    ax.plot(hours, grid_h[week], color="tab:blue", lw=1.6, label="grid import with the battery")
    if view.power_fee_hours is not None:
        counted = view.power_fee_hours.reindex(load_h.index, fill_value=False).to_numpy()
        month = week_start.strftime("%B")
        for series, colour, label in ((load_h, "tab:gray", "without"), (grid_h, "tab:red", "with")):
            peak = series[counted].max()
            ax.axhline(
                peak,
                color=colour,
                ls="--",
                lw=1,
                label=f"{month}'s highest power-fee hour {label} the battery ({peak:.1f} kW)",
            )
    else:
        prices = ax.twinx()
        prices.step(
            hours,
            view.price_per_kwh.reindex(hours),
            where="post",
            color="tab:orange",
            lw=1,
            label=f"energy price ({view.currency}/kWh)",
        )
        prices.set_ylabel(f"{view.currency} per kWh")
        prices.set_ylim(bottom=0.0)
        prices.legend(loc="upper left", fontsize=9)
    ax.set_ylabel("kW (hourly mean)")
    ax.set_title(f"A winter week, {week_start.year}: {what}")
    ax.legend(loc="upper right", fontsize=9)
    ax.grid(alpha=0.3)
    fig.autofmt_xdate()
    fig.tight_layout()
    return fig


def plot_week(
    load_kw: pd.Series, grid_kw: pd.Series, view: TariffView, week_start: dt.datetime, path: Path
) -> None:
    import matplotlib.pyplot as plt

    fig = week_figure(load_kw, grid_kw, view, week_start)
    fig.savefig(path, dpi=120)
    plt.close(fig)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--year", type=int, default=2025)
    parser.add_argument("--tariff", default="se-power", choices=sorted(TARIFFS))
    parser.add_argument("--output", default="demo-output/winter_week.png")
    asyncio.run(main(parser.parse_args()))

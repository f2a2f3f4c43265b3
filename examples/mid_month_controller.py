"""Re-plans a home battery in the middle of a month against a power-fee tariff.

A power fee charges the month's highest hours, and when a controller re-plans
mid-month some of them are already behind it. So the plan covers the window
from the month's start to the end of the horizon, with one mapping of grid
import variables for the whole window: the past hours are columns fixed to
their metered values, the horizon's hours are free columns of the battery
model. The model then knows the peak the month has already reached.

(Passing the past as ``data`` and the horizon as ``variables`` under the same
dataset does not work: where a dataset is given in both, the data wins and the
horizon's variables are left out of the tariff's cost.)

    python examples/mid_month_controller.py --now 2025-01-10T06:00:00+00:00 --horizon-hours 48
"""

from __future__ import annotations

import argparse
import asyncio
import dataclasses
import datetime as dt
import uuid
from zoneinfo import ZoneInfo

import highspy
import numpy as np
import pandas as pd

from zedozevaza.bindings.logic import LogicBindings

ZONE = ZoneInfo("Europe/Stockholm")
SE_POWER = uuid.UUID("7bf2a4ff-929c-4f67-90dd-be5f461addd3")  # monthly power fee on winter peak hours

# The battery: 10 kWh, 5 kW each way (5 kWh in an hour), 95 % efficient each
# way, a small wear cost per kWh delivered, and half full at `now`.
CAPACITY_KWH = 10.0
POWER_KWH_PER_HOUR = 5.0
EFFICIENCY = 0.95
WEAR_PER_KWH = 0.05
INITIAL_KWH = 5.0


def household_kwh(start: dt.datetime, end: dt.datetime, seed: int = 3) -> pd.Series:
    """Energy per hour in kWh, keyed by each hour's UTC start: a base load,
    electric heating, and morning and evening peaks."""
    hours = pd.date_range(
        pd.Timestamp(start).tz_convert("UTC"), pd.Timestamp(end).tz_convert("UTC"), freq="h", inclusive="left"
    )
    local_hour = hours.tz_convert(ZONE).hour.to_numpy()
    rng = np.random.default_rng(seed)
    peaks = 1.5 * np.isin(local_hour, [7, 8]) + 2.5 * np.isin(local_hour, [17, 18, 19])
    return pd.Series(2.0 + peaks + rng.uniform(0.0, 1.0, len(hours)), index=hours)


def month_start(moment: dt.datetime) -> dt.datetime:
    """The start of the local month holding `moment`."""
    local = moment.astimezone(ZONE)
    return dt.datetime(local.year, local.month, 1, tzinfo=ZONE)


@dataclasses.dataclass(frozen=True)
class Plan:
    start: dt.datetime  # the month's start: the window's start
    now: dt.datetime
    end: dt.datetime  # the horizon's end: the window's end
    metered: pd.Series  # grid import of the past hours, kWh per hour
    grid: pd.Series  # grid import of the whole window in the solved model, kWh per hour
    model_cost: float  # the tariff's cost in the solved model
    bill_on_data: float  # the tariff's cost of `grid` priced on data


async def plan(now: dt.datetime, horizon_hours: int, bindings: LogicBindings | None = None) -> Plan:
    if now.utcoffset() is None or now.timestamp() % 3600:
        raise ValueError(f"now must be a time-zone-aware start of an hour, not {now.isoformat()}")
    bindings = bindings or LogicBindings("controller")
    start = month_start(now)
    end = now + dt.timedelta(hours=horizon_hours)
    load = household_kwh(start, end)
    past = load.index < now
    metered = load[past]  # the battery was idle so far: grid import = load

    model = highspy.Highs()
    model.setOptionValue("output_flag", False)
    # One grid import column per hour of the window: fixed in the past, free in the horizon.
    grid = [model.addVariable(lb=kwh, ub=kwh) for kwh in metered]
    soc_before = INITIAL_KWH
    wear = []
    for kwh in load[~past]:
        charge = model.addVariable(lb=0.0, ub=POWER_KWH_PER_HOUR)
        discharge = model.addVariable(lb=0.0, ub=POWER_KWH_PER_HOUR)
        soc = model.addVariable(lb=0.0, ub=CAPACITY_KWH)
        hour = model.addVariable(lb=0.0, ub=kwh + POWER_KWH_PER_HOUR)
        model.addConstr(hour - charge + discharge == kwh)
        model.addConstr(soc - soc_before - EFFICIENCY * charge + discharge / EFFICIENCY == 0.0)
        grid.append(hour)
        wear.append(discharge)
        soc_before = soc

    (energy,) = await bindings.get_input_datasets(SE_POWER, start, end)
    variables = {energy: dict(zip(pd.DatetimeIndex(load.index).to_pydatetime(), grid))}
    costs = await bindings.add_to_highs_model(SE_POWER, start, end, {}, variables, model)
    tariff_vars = [v for c in costs for v in c.cost.values() if isinstance(v, highspy.highs.highs_var)]
    fixed_fees = sum(v for c in costs for v in c.cost.values() if not isinstance(v, highspy.highs.highs_var))
    model.minimize(sum(tariff_vars) + WEAR_PER_KWH * sum(wear))
    status = model.getModelStatus()
    if status != highspy.HighsModelStatus.kOptimal:
        raise RuntimeError(f"the plan did not solve: {model.modelStatusToString(status)}")

    solution = np.asarray(model.getSolution().col_value)
    planned = pd.Series(solution[[v.index for v in grid]], index=load.index)
    if not np.array_equal(planned[past].to_numpy(), metered.to_numpy()):
        raise RuntimeError("the plan changed a metered hour")
    model_cost = float(solution[[v.index for v in tariff_vars]].sum()) + fixed_fees
    priced = await bindings.calculate_cost(SE_POWER, start, end, {energy: planned})
    bill = sum(sum(c.cost.values()) for c in priced)
    return Plan(start, now, end, metered, planned, model_cost, bill)


def counted_peak(kwh: pd.Series) -> float:
    """The highest hour that the power fee counts (winter weekdays 07-19 local), 0 when none."""
    local = pd.DatetimeIndex(kwh.index).tz_convert(ZONE)
    counted = (
        (local.day_of_week < 5) & (local.hour >= 7) & (local.hour < 19) & local.month.isin([1, 2, 3, 11, 12])
    )
    return float(kwh[counted].max()) if counted.any() else 0.0


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument(
        "--now",
        type=dt.datetime.fromisoformat,
        default=dt.datetime(2025, 1, 10, 6, tzinfo=dt.UTC),
        help="the present hour, an ISO time with its UTC offset",
    )
    parser.add_argument("--horizon-hours", type=int, default=48)
    args = parser.parse_args()
    if args.now.tzinfo is None:
        parser.error("--now needs a UTC offset, such as 2025-01-10T06:00:00+00:00")
    result = asyncio.run(plan(args.now, args.horizon_hours))
    horizon = result.grid.index >= result.now
    print(
        f"Window {result.start.isoformat()} to {result.end.isoformat()}: "
        f"{len(result.metered)} metered hours, {int(horizon.sum())} planned"
    )
    print(f"Highest counted hour so far:       {counted_peak(result.metered):6.2f} kWh")
    print(f"Highest counted hour planned:      {counted_peak(result.grid[horizon]):6.2f} kWh")
    print(f"Tariff cost of the window (model): {result.model_cost:10.2f} SEK")
    print(f"Same grid import priced on data:   {result.bill_on_data:10.2f} SEK")


if __name__ == "__main__":
    main()

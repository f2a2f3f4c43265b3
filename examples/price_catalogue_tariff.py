"""Prices a catalogue tariff over three winter days of steady household use.

A small program as a user writes it: ask the tariff which inputs it needs,
give each a value for every one of its periods (keys in UTC), and sum the bill
per component. `make wheel-check` runs it against the installed wheel; the
type checkers check it as they would a user's program.
"""

import asyncio
import datetime as dt
import math
import uuid
from typing import assert_type

from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.component_cost import ComponentCost
from zedozevaza.models import Dataset, Resolution, Unit

# The catalogue's Swedish time-of-use tariff (energy fee split by season and time of day).
TARIFF_ID = uuid.UUID("966adf77-1aa6-4128-b0c2-066aaf4453b0")
START = dt.datetime(2025, 1, 6, tzinfo=dt.UTC)
END = START + dt.timedelta(days=3)
POWER_KW = 1.5  # a steady household load

STEPS = {Resolution.QUARTER_HOURLY: dt.timedelta(minutes=15), Resolution.HOURLY: dt.timedelta(hours=1)}


def readings(dataset: Dataset) -> dict[dt.datetime, float]:
    """One value per period start of the dataset: energy in kWh or mean power in kW."""
    step = STEPS[dataset.resolution]
    value = POWER_KW * step / dt.timedelta(hours=1) if dataset.unit == Unit.KWH else POWER_KW
    count = (END - START) // step
    return {START + i * step: value for i in range(count)}


async def main() -> float:
    bindings = LogicBindings("demo-key")
    datasets = await bindings.get_input_datasets(TARIFF_ID, START, END)
    assert_type(datasets, list[Dataset])
    costs = await bindings.calculate_cost(TARIFF_ID, START, END, {d: readings(d) for d in datasets})
    assert_type(costs, list[ComponentCost[float]])
    total = 0.0
    for cost in costs:
        assert_type(cost.cost, dict[dt.datetime, float])
        subtotal = sum(cost.cost.values())
        print(f"{cost.component.name}: {subtotal:.2f}")
        total += subtotal
    print(f"total over {END - START}: {total:.2f}")
    return total


if __name__ == "__main__":
    bill = asyncio.run(main())
    if not (math.isfinite(bill) and bill > 0.0):
        raise SystemExit(f"the bill is not a positive finite number: {bill}")

"""A user program with the argument forms the bindings take at run time: mypy
--strict and pyright must report nothing (tools/check_types.py), and it runs
(test_accepted_arguments.py)."""

import asyncio
import datetime as dt
import uuid

import highspy
import pandas as pd

from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.models import Dataset, Resolution, Unit

# The catalogue's Swedish time-of-use tariff: one hourly energy input.
TARIFF_ID = uuid.UUID("966adf77-1aa6-4128-b0c2-066aaf4453b0")
START = dt.datetime(2025, 1, 6, tzinfo=dt.UTC)
END = START + dt.timedelta(days=1)
ENERGY = Dataset(id="grid-import-energy", resolution=Resolution.HOURLY, unit=Unit.KWH)
HOURS = pd.date_range(START, END, freq="h", inclusive="left")


async def main() -> None:
    bindings = LogicBindings("demo-key")
    # Whole kWh counts are integers; series of floats and mappings of numbers.
    await bindings.calculate_cost(TARIFF_ID, START, END, {ENERGY: pd.Series([2] * 24, index=HOURS)})
    await bindings.calculate_cost(TARIFF_ID, START, END, {ENERGY: pd.Series(range(24), index=HOURS) / 10})
    await bindings.calculate_cost(
        TARIFF_ID, START, END, {ENERGY: {START: 1, START + dt.timedelta(hours=1): 2.5}}
    )
    await bindings.calculate_cost(TARIFF_ID, START, END, {ENERGY: {t: 1.0 for t in HOURS}})
    model = highspy.Highs()  # type: ignore[no-untyped-call]
    energy = {t.to_pydatetime(): model.addVariable(lb=0.0, ub=5.0) for t in HOURS}
    await bindings.add_to_highs_model(TARIFF_ID, START, END, {}, {ENERGY: energy}, model)


if __name__ == "__main__":
    asyncio.run(main())

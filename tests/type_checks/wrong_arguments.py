"""A user program with wrong argument types: every line marked `# wrong` must
be reported by mypy --strict and by pyright, and no other line (tools/check_types.py)."""

import asyncio
import datetime as dt
import uuid
from types import MappingProxyType

import highspy
import numpy as np
from gurobipy import Var

from zedozevaza.bindings._engine import HighsAdapter, SolverAdapter, VariableSeries
from zedozevaza.bindings.logic import LogicBindings
from zedozevaza.models import Dataset, Resolution, Unit

START = dt.datetime(2025, 1, 6, tzinfo=dt.UTC)
END = START + dt.timedelta(days=1)
ENERGY = Dataset(id="grid-import-energy", resolution=Resolution.HOURLY, unit=Unit.KWH)
DATA = {ENERGY: {START: 1.0}}


async def main() -> None:
    bindings = LogicBindings("demo-key")
    await bindings.calculate_cost("966adf77-1aa6-4128-b0c2-066aaf4453b0", START, END, DATA)  # wrong
    await bindings.calculate_cost(uuid.uuid4(), START, END, [])  # wrong
    await bindings.calculate_cost(uuid.uuid4(), START, END, {ENERGY: [1.0, 2.0]})  # wrong
    await bindings.calculate_cost(uuid.uuid4(), "2025-01-06", END, DATA)  # wrong
    costs = await bindings.calculate_cost(uuid.uuid4(), START, END, DATA)
    texts: dict[dt.datetime, str] = costs[0].cost  # wrong
    tariff, model = uuid.uuid4(), highspy.Highs()  # type: ignore[no-untyped-call]
    await bindings.add_to_highs_model(tariff, START, END, DATA, {}, model, minimising_cost="yes")  # wrong
    columns = MappingProxyType({START: model.addVariable(lb=0.0, ub=5.0)})
    await bindings.add_to_highs_model(tariff, START, END, DATA, {ENERGY: columns}, model)  # wrong
    LogicBindings(api_key=None)  # wrong
    print(texts)


def adapters(model: highspy.Highs, series: VariableSeries) -> None:
    gurobi_side: SolverAdapter[Var] = HighsAdapter(model)  # wrong
    series.cols = np.arange(3)  # wrong
    print(gurobi_side, series)


asyncio.run(main())

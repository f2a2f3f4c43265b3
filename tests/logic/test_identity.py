"""Every component of the shipped catalogue, priced two ways: calculate_cost on
data, and add_to_highs_model / add_to_gurobi_model with the same data as model
columns fixed by equality rows, minimised. The optimum equals the cost."""

import datetime
import importlib.resources
import json
import uuid
from zoneinfo import ZoneInfo

import gurobipy
import highspy
import numpy as np
import pandas as pd
import pytest

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

ZONE = ZoneInfo("Europe/Stockholm")
ENERGY = models.Dataset(id="grid-import-energy", resolution="hourly", unit="kWh")
WIDE = 1e4  # input columns get wide bounds; the equality rows fix them


def catalogue_components():
    folder = importlib.resources.files("zedozevaza").joinpath("tariffs")
    cases = []
    for entry in sorted(folder.iterdir(), key=lambda e: e.name):
        if entry.name.endswith(".json"):
            for c in json.loads(entry.read_text(encoding="utf-8"))["tariff_components"]:
                cases.append(pytest.param(c, id=f"{entry.name[:-5]}:{c['name']}"))
    return cases


CASES = catalogue_components()


@pytest.fixture
def single(monkeypatch):
    """Registers a one-component tariff in the offline catalogue, restored afterwards."""
    tariffs = api_client._tariffs()
    saved = dict(tariffs)

    def register(component):
        return api_client.register_tariff(models.Tariff(name="one", tariff_components=[component]))

    yield register
    tariffs.clear()
    tariffs.update(saved)


FLAT = 2.5  # the value of every hour of a flat load


def hourly_energy(start, end, load, seed=3):
    index = pd.date_range(start, end, freq="h", inclusive="left")
    values = (
        np.full(len(index), FLAT)
        if load == "flat"
        else np.random.default_rng(seed).uniform(0.1, 4.0, len(index))
    )
    # Keys in UTC: zone-local datetimes of the repeated autumn hour compare
    # equal and would collapse into one entry.
    return dict(zip(index.tz_convert("UTC").to_pydatetime(), values.tolist()))


def input_columns(data, add_fixed, load):
    """A column per hour fixed to its value, or for a flat load one column
    that every hour reads."""
    if load == "flat":
        return dict.fromkeys(data, add_fixed(FLAT))
    return {t: add_fixed(v) for t, v in data.items()}


LOADS = ["varying", "flat"]


def assert_same(costs, model_costs, value_of):
    assert [c.component.name for c in model_costs] == [c.component.name for c in costs]
    for computed, modelled in zip(costs, model_costs):
        assert list(modelled.cost) == list(computed.cost)
        got = np.array([value_of(v) for v in modelled.cost.values()], dtype=float)
        np.testing.assert_allclose(got, np.array(list(computed.cost.values())), rtol=1e-9, atol=1e-6)


WINDOWS = {
    "january": (datetime.datetime(2025, 1, 1, tzinfo=ZONE), datetime.datetime(2025, 2, 1, tzinfo=ZONE)),
    "autumn-change": (
        datetime.datetime(2025, 10, 20, tzinfo=ZONE),
        datetime.datetime(2025, 11, 10, tzinfo=ZONE),
    ),
}


@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("window", list(WINDOWS))
@pytest.mark.parametrize("minimising_cost", [True, False], ids=["one-sided", "exact"])
@pytest.mark.parametrize("component", CASES)
async def test_highs_model_equals_cost(single, component, minimising_cost, window, load):
    tid = single(component)
    start, end = WINDOWS[window]
    data = {ENERGY: hourly_energy(start, end, load)}
    b = logic.LogicBindings("k")
    costs = await b.calculate_cost(tid, start, end, data)

    h = highspy.Highs()
    h.silent()

    def add_fixed(v):
        x = h.addVariable(lb=-WIDE, ub=WIDE)
        h.addConstr(x == v)
        return x

    columns = input_columns(data[ENERGY], add_fixed, load)
    model_costs = await b.add_to_highs_model(
        tid, start, end, {}, {ENERGY: columns}, h, minimising_cost=minimising_cost
    )
    cost_columns = [v for c in model_costs for v in c.cost.values() if isinstance(v, highspy.highs.highs_var)]
    if cost_columns:
        h.minimize(sum(cost_columns))
        assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    assert_same(costs, model_costs, lambda v: h.val(v) if isinstance(v, highspy.highs.highs_var) else v)


@pytest.mark.parametrize("load", LOADS)
@pytest.mark.parametrize("component", CASES)
async def test_gurobi_model_equals_cost(single, component, load):
    tid = single(component)
    # Two days keep the model inside the bundled size-limited licence.
    start, end = datetime.datetime(2025, 1, 7, tzinfo=ZONE), datetime.datetime(2025, 1, 9, tzinfo=ZONE)
    data = {ENERGY: hourly_energy(start, end, load)}
    b = logic.LogicBindings("k")
    costs = await b.calculate_cost(tid, start, end, data)

    with gurobipy.Env(params={"OutputFlag": 0}) as env, gurobipy.Model(env=env) as m:

        def add_fixed(v):
            x = m.addVar(lb=-WIDE, ub=WIDE)
            m.addConstr(x == v)
            return x

        columns = input_columns(data[ENERGY], add_fixed, load)
        m.update()
        model_costs = await b.add_to_gurobi_model(tid, start, end, {}, {ENERGY: columns}, m)
        cost_vars = [v for c in model_costs for v in c.cost.values() if isinstance(v, gurobipy.Var)]
        m.setObjective(gurobipy.quicksum(cost_vars), gurobipy.GRB.MINIMIZE)
        m.optimize()
        assert m.Status == gurobipy.GRB.OPTIMAL
        assert_same(costs, model_costs, lambda v: v.X if isinstance(v, gurobipy.Var) else v)


async def test_the_catalogue_is_priced_whole(single):
    """The shipped tariffs, whole, through the real offline client."""
    start, end = datetime.datetime(2025, 1, 1, tzinfo=ZONE), datetime.datetime(2025, 1, 8, tzinfo=ZONE)
    b = logic.LogicBindings("k")
    for tariff_id in {t for t in api_client._tariffs()}:
        datasets = await b.get_input_datasets(tariff_id, start, end)
        assert datasets == [ENERGY]
    assert isinstance(next(iter(api_client._tariffs())), uuid.UUID)

"""Model building through a solver adapter: the order of the adapter's calls and
what reaches the pipeline run."""

import datetime
import decimal
import gc
import weakref
import zoneinfo

import gurobipy
import highspy
import numpy as np
import pandas as pd
import pytest
from logic_support import POWER, fake_run_pipeline_factory, hourly, tariff, window

import zedozevaza.bindings._engine as engine
import zedozevaza.bindings.logic as logic
from zedozevaza import models
from zedozevaza.component_cost import ComponentCost

START, END = window("2025-01-06T00:00:00+01:00", "2025-01-07T00:00:00+01:00")
ENERGY = models.Dataset(id="grid-import-energy", resolution="hourly", unit="kWh")


class FakeAdapter:
    """Records its calls; variables are lists of column numbers."""

    def __init__(self, model=None, reject=None):
        self.model = model
        self.calls = []
        self.next_col = 10
        self.reject = reject

    def to_series(self, variables):
        self.calls.append(("to_series", variables))
        if self.reject is not None:
            raise self.reject
        index = pd.DatetimeIndex(list(variables), tz="UTC") if variables else pd.DatetimeIndex([], tz="UTC")
        n = len(variables)
        return engine.VariableSeries(
            np.array(list(variables.values()), dtype=np.int64),
            np.zeros(n),
            np.ones(n),
            np.zeros(n, bool),
            index,
        )

    def get_next_available_col(self):
        self.calls.append(("get_next_available_col",))
        return self.next_col

    def add_blocks(self, blocks):
        self.calls.append(("add_blocks", blocks))
        self.next_col += 5

    def to_variables(self, series):
        self.calls.append(("to_variables",))
        return {"vars": list(series.cols)}


def variables_for(hours):
    stamps = list(hourly(START, hours))
    return {t.astimezone(pd.Timestamp(0, tz="UTC").tzinfo): i for i, t in enumerate(stamps)}


async def add(b, tid, data, variables, adapter, minimising_cost=True):
    return await b._add_tariff_cost_to_model(
        tid, START, END, data, variables, adapter, minimising_cost=minimising_cost, use_cache=True
    )


async def test_components_share_the_model_in_order(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json", "fixed_monthly_fee.json"))
    adapter = FakeAdapter()
    result = await add(logic.LogicBindings("k"), tid, {}, {POWER: variables_for(24)}, adapter)
    assert [c[0] for c in adapter.calls] == [
        "to_series",
        "get_next_available_col",
        "add_blocks",
        "to_variables",
        "get_next_available_col",
        "add_blocks",
    ]
    assert [type(c) for c in result] == [ComponentCost, ComponentCost]
    assert result[0].cost == {"vars": list(range(24))}
    assert type(result[1].cost) is dict and all(type(v) is float for v in result[1].cost.values())
    # The second component numbers its columns after the first one's.
    assert [call["next_available_col"] for call in fake_pipeline] == [10, 15]
    assert [list(call) for call in fake_pipeline] == [
        ["components", "inputs", "timeline", "next_available_col", "assume_convex"]
    ] * 2
    assert adapter.calls[2] == ("add_blocks", ["block of Effektavgift"])


@pytest.mark.parametrize("flag", [True, False])
async def test_minimising_cost_reaches_the_run(service, fake_pipeline, flag):
    tid = service.add(tariff("fixed_monthly_fee.json"))
    await add(logic.LogicBindings("k"), tid, {}, {}, FakeAdapter(), minimising_cost=flag)
    assert fake_pipeline[0]["assume_convex"] is flag


async def test_data_wins_over_variables(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json"))
    adapter = FakeAdapter()
    (result,) = await add(
        logic.LogicBindings("k"), tid, {POWER: hourly(START, 24)}, {POWER: variables_for(24)}, adapter
    )
    (series,) = fake_pipeline[0]["inputs"].values()
    assert type(series) is pd.Series and series.name == POWER.id
    assert all(type(v) is float for v in result.cost.values())


async def test_nothing_active_still_converts_every_input(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json"))
    start, end = window("2030-01-01T00:00:00+01:00", "2030-01-02T00:00:00+01:00")
    adapter = FakeAdapter()
    b = logic.LogicBindings("k")
    result = await b._add_tariff_cost_to_model(
        tid, start, end, {ENERGY: {}}, {POWER: {}, ENERGY: {}}, adapter, minimising_cost=True, use_cache=True
    )
    assert result == [] and [c[0] for c in adapter.calls] == ["to_series", "to_series"]
    with pytest.raises(ValueError, match="input dataset 'grid-import-power': rejected"):
        await b._add_tariff_cost_to_model(
            tid,
            start,
            end,
            {},
            {POWER: {}},
            FakeAdapter(reject=ValueError("rejected")),
            minimising_cost=True,
            use_cache=True,
        )


def validation_error():
    try:
        models.Dataset(id=1, resolution="x", unit="y")
    except ValueError as e:  # the model library's validation error is a ValueError
        return e


# A value or type the adapter refuses keeps its kind (a TypeError for what is
# no variable at all) and gains the dataset's name.
@pytest.mark.parametrize(
    "error, kind",
    [
        (ValueError("bad variables"), ValueError),
        (validation_error(), ValueError),
        (TypeError("no variable"), TypeError),
        (type("Own", (TypeError,), {})("own kind"), TypeError),
    ],
    ids=["plain", "validation", "type", "type-subclass"],
)
async def test_rejected_variables_name_the_dataset(service, fake_pipeline, error, kind):
    tid = service.add(tariff("monthly_power_fee.json"))
    with pytest.raises(kind) as info:
        await add(logic.LogicBindings("k"), tid, {}, {POWER: {}}, FakeAdapter(reject=error))
    assert type(info.value) is kind
    assert str(info.value) == f"input dataset 'grid-import-power': {error}"
    assert info.value.__cause__ is error


# A key that is no dataset: its own conversion fails, or the adapter's reading does
# first; either error is named by the key as it is (asking it for an id replaced it
# with AttributeError), and caused by the original one. A dataset's id is named as such.
@pytest.mark.parametrize(
    "key, reject, detail, caused",
    [
        (
            "grid-import-power",
            None,
            "keyed by its id in variables; key variables by the Dataset itself",
            False,
        ),
        (None, None, "1 validation error for Dataset", True),
        ("grid-import-power", ValueError("rejected"), "rejected", True),
        (7, ValueError("rejected"), "rejected", True),
    ],
    ids=["str", "none", "str-rejected", "int-rejected"],
)
async def test_variables_keyed_by_no_dataset_are_named_as_given(
    service, fake_pipeline, key, reject, detail, caused
):
    tid = service.add(tariff("monthly_power_fee.json"))
    with pytest.raises(ValueError) as info:
        await add(logic.LogicBindings("k"), tid, {}, {key: {}}, FakeAdapter(reject=reject))
    assert str(info.value).startswith(f"input dataset {key!r}: {detail}")
    assert isinstance(info.value.__cause__, ValueError) == caused


async def test_other_adapter_errors_propagate_unchanged(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json"))
    error = LookupError("not a value error")
    with pytest.raises(LookupError) as info:
        await add(logic.LogicBindings("k"), tid, {}, {POWER: {}}, FakeAdapter(reject=error))
    assert info.value is error


async def test_dataset_in_neither_mapping(service, fake_pipeline):
    tid = service.add(tariff("monthly_power_fee.json"))
    with pytest.raises(KeyError) as info:
        await add(logic.LogicBindings("k"), tid, {}, {}, FakeAdapter())
    assert info.value.args == (engine.Dataset.model_validate(POWER, from_attributes=True),)


@pytest.mark.parametrize(
    "method, adapter_name", [("add_to_highs_model", "HighsAdapter"), ("add_to_gurobi_model", "GurobiAdapter")]
)
async def test_public_wrappers_make_the_adapter_when_awaited(
    service, fake_pipeline, monkeypatch, method, adapter_name
):
    made = []

    def make(model):
        made.append(FakeAdapter(model))
        return made[-1]

    monkeypatch.setattr(engine, adapter_name, make)
    tid = service.add(tariff("fixed_monthly_fee.json"))
    b = logic.LogicBindings("k")
    coro = getattr(b, method)(tid, START, END, {}, {}, "the model")
    assert made == []
    (result,) = await coro
    assert [a.model for a in made] == ["the model"] and result.component.name == "Abonnemangsavgift"
    assert fake_pipeline[0]["assume_convex"] is True
    await getattr(b, method)(tid, START, END, {}, {}, "m", minimising_cost=0)
    assert fake_pipeline[1]["assume_convex"] is False


@pytest.mark.parametrize(
    "returned, error",
    [(None, None), ([], None), ((), "Expected list, got tuple"), ({}, "Expected list, got dict")],
)
async def test_wrappers_check_the_result_type(monkeypatch, returned, error):
    monkeypatch.setattr(engine, "HighsAdapter", lambda model: None)

    class Sub(logic.LogicBindings):
        async def _add_tariff_cost_to_model(self, *args, minimising_cost, use_cache):
            return returned

    coro = Sub("k").add_to_highs_model(1, START, END, {}, {}, None)
    if error is None:
        assert await coro is returned
    else:
        with pytest.raises(TypeError, match=error):
            await coro


class HeldTimeline(engine.Timeline):
    """A timeline that can be watched through a weak reference."""


@pytest.mark.parametrize("call", ["calculate_cost", "add_to_model"])
async def test_a_priced_component_lets_go_of_its_timeline(service, monkeypatch, call):
    # Every component is prepared before the first runs; once one is priced,
    # nothing of the call holds its timeline (the largest thing it has).
    tid = service.add(tariff("monthly_power_fee.json", "monthly_power_fee.json"))
    calls, given, alive = [], [], []
    fake = fake_run_pipeline_factory(calls)

    def run_pipeline(**kwargs):
        calls.clear()
        gc.collect()
        alive.append([ref() is not None for ref in given])
        assert type(kwargs["timeline"]) is HeldTimeline
        given.append(weakref.ref(kwargs["timeline"]))
        return fake(**kwargs)

    monkeypatch.setattr(engine, "Timeline", HeldTimeline)
    monkeypatch.setattr(engine, "run_pipeline", run_pipeline)
    b, data = logic.LogicBindings("k"), {POWER: hourly(START, 24)}
    if call == "calculate_cost":
        await b.calculate_cost(tid, START, END, data)
    else:
        await add(b, tid, data, {}, FakeAdapter())
    assert alive == [[], [False]]


# ---- the caller's model and variables, refused where they enter ----------------

FIRST = START.astimezone(datetime.UTC)  # the earliest key, as the caller keys the hours


def highs_case(make_variables, model=lambda own, env: own):
    """add_to_highs_model with variables made for the caller's own model."""

    def run(b, tid, env):
        own = highspy.Highs()
        other = highspy.Highs()
        return own, b.add_to_highs_model(
            tid, START, END, {}, {POWER: make_variables(own, other)}, model(own, env)
        )

    return run


def gurobi_case(make_variables, model=lambda own, env: own):
    def run(b, tid, env):
        own, other = gurobipy.Model(env=env), gurobipy.Model(env=env)
        variables = make_variables(own, other)
        own.update()
        other.update()
        return own, b.add_to_gurobi_model(tid, START, END, {}, {POWER: variables}, model(own, env))

    return run


def each_hour(add):
    return {FIRST + datetime.timedelta(hours=h): add() for h in range(24)}


def highs_of_other(own, other):
    """The other model's variables, where this one has columns of the same numbers."""
    own.addVars(24, np.zeros(24), np.ones(24))
    return each_hour(lambda: other.addVariable(0, 9))


def gurobi_of_other(own, other):
    own.addVars(24, ub=1)
    return each_hour(lambda: other.addVar(ub=9))


NOT_A_HIGHS_VAR = (
    "input dataset 'grid-import-power': the value at 2025-01-05 23:00:00+00:00 is no variable (got {}): "
    "each timestamp maps to one highspy.highs.highs_var, a column of the model"
)
NOT_A_GUROBI_VAR = (
    "input dataset 'grid-import-power': the value at 2025-01-05 23:00:00+00:00 is no variable (got {}): "
    "each timestamp maps to one gurobipy Var, a column of the model"
)
FOREIGN = (
    "input dataset 'grid-import-power': the variable at 2025-01-05 23:00:00+00:00 belongs to another {} "
    "than the one given as model"
)

MODEL_INPUTS = [
    (
        "highs-model-none",
        highs_case(lambda own, other: each_hour(lambda: own.addVariable(0, 1)), model=lambda own, env: None),
        TypeError,
        "model must be a highspy.Highs, got NoneType",
    ),
    (
        "gurobi-model-none",
        gurobi_case(lambda own, other: each_hour(lambda: own.addVar(ub=1)), model=lambda own, env: None),
        TypeError,
        "model must be a gurobipy.Model, got NoneType",
    ),
    (
        "gurobi-model-given-to-highs",
        highs_case(lambda own, other: {}, model=lambda own, env: gurobipy.Model(env=env)),
        TypeError,
        "model must be a highspy.Highs, got Model",
    ),
    (
        "highs-model-given-to-gurobi",
        gurobi_case(lambda own, other: {}, model=lambda own, env: highspy.Highs()),
        TypeError,
        "model must be a gurobipy.Model, got Highs",
    ),
    # A re-planning loop that hands over the previous round's variables.
    (
        "highs-variables-of-another-model",
        highs_case(highs_of_other),
        ValueError,
        FOREIGN.format("highspy.Highs"),
    ),
    (
        "gurobi-variables-of-another-model",
        gurobi_case(gurobi_of_other),
        ValueError,
        FOREIGN.format("gurobipy Model"),
    ),
    (
        "highs-entry-a-list",
        highs_case(lambda own, other: list(each_hour(lambda: own.addVariable(0, 1)).values())),
        TypeError,
        "input dataset 'grid-import-power': Argument 'variables' has incorrect type (expected dict, got list)",
    ),
    (
        "highs-values-lists",
        highs_case(lambda own, other: each_hour(lambda: [own.addVariable(0, 1)])),
        TypeError,
        NOT_A_HIGHS_VAR.format("list"),
    ),
    (
        "highs-values-scaled",
        highs_case(lambda own, other: each_hour(lambda: 2 * own.addVariable(0, 1))),
        TypeError,
        NOT_A_HIGHS_VAR.format("highs_linear_expression"),
    ),
    (
        "highs-values-sums",
        highs_case(lambda own, other: each_hour(lambda: own.addVariable(0, 1) + own.addVariable(0, 1))),
        TypeError,
        NOT_A_HIGHS_VAR.format("highs_linear_expression"),
    ),
    # int() takes these, but a column number is an integer, never a bool.
    (
        "highs-values-booleans",
        highs_case(lambda own, other: each_hour(lambda: True)),
        TypeError,
        NOT_A_HIGHS_VAR.format("bool"),
    ),
    (
        "highs-values-decimals",
        highs_case(lambda own, other: each_hour(lambda: decimal.Decimal("1.5"))),
        TypeError,
        NOT_A_HIGHS_VAR.format("Decimal"),
    ),
    (
        "gurobi-values-lists",
        gurobi_case(lambda own, other: each_hour(lambda: [own.addVar(ub=1)])),
        TypeError,
        NOT_A_GUROBI_VAR.format("list"),
    ),
    (
        "gurobi-values-sums",
        gurobi_case(lambda own, other: each_hour(lambda: own.addVar(ub=1) + own.addVar(ub=1))),
        TypeError,
        NOT_A_GUROBI_VAR.format("LinExpr"),
    ),
]


@pytest.fixture(scope="module")
def gurobi_env():
    with gurobipy.Env(params={"OutputFlag": 0}) as env:
        yield env


@pytest.mark.parametrize(
    "case, error, message", [c[1:] for c in MODEL_INPUTS], ids=[c[0] for c in MODEL_INPUTS]
)
async def test_the_callers_model_and_variables_are_refused_by_name(service, gurobi_env, case, error, message):
    tid = service.add(tariff("monthly_power_fee.json"))
    model, coro = case(logic.LogicBindings("k"), tid, gurobi_env)
    columns = model.getNumCol() if isinstance(model, highspy.Highs) else model.NumVars
    with pytest.raises(error) as info:
        await coro
    assert str(info.value) == message
    # Refused before anything was fetched or added to the caller's model.
    assert (model.getNumCol() if isinstance(model, highspy.Highs) else model.NumVars) == columns
    assert service.tariff_requests == []


def fixed_highs(values):
    h = highspy.Highs()
    h.silent()
    return h, {t: h.addVariable(lb=v, ub=v) for t, v in values.items()}


def fixed_gurobi(values, env):
    g = gurobipy.Model(env=env)
    variables = {t: g.addVar(lb=v, ub=v) for t, v in values.items()}
    g.update()
    return g, variables


@pytest.mark.parametrize(
    "zone",
    [zoneinfo.ZoneInfo("Europe/Stockholm"), datetime.timezone(datetime.timedelta(hours=1))],
    ids=["beside-stockholm", "beside-a-fixed-offset"],
)
@pytest.mark.parametrize("solver", ["highs", "gurobi"])
async def test_variables_keyed_in_several_zones_are_keyed_by_instant(service, gurobi_env, zone, solver):
    """Every other key in UTC, the rest in `zone`: the model costs the bill."""
    tid = service.add(tariff("monthly_power_fee.json"))
    values = {t.astimezone(zone) if i % 2 else t: v for i, (t, v) in enumerate(hourly(FIRST, 24).items())}
    b = logic.LogicBindings("k")
    (bill,) = await b.calculate_cost(tid, START, END, {POWER: values})
    if solver == "highs":
        h, variables = fixed_highs(values)
        (modelled,) = await b.add_to_highs_model(tid, START, END, {}, {POWER: variables}, h)
        h.minimize(sum(v for v in modelled.cost.values() if isinstance(v, highspy.highs.highs_var)))
        value_of = lambda v: h.val(v) if isinstance(v, highspy.highs.highs_var) else v  # noqa: E731
    else:
        g, variables = fixed_gurobi(values, gurobi_env)
        (modelled,) = await b.add_to_gurobi_model(tid, START, END, {}, {POWER: variables}, g)
        g.setObjective(gurobipy.quicksum(v for v in modelled.cost.values() if isinstance(v, gurobipy.Var)))
        g.optimize()
        value_of = lambda v: v.X if isinstance(v, gurobipy.Var) else v  # noqa: E731
    assert list(modelled.cost) == list(bill.cost)
    assert [value_of(v) for v in modelled.cost.values()] == pytest.approx(list(bill.cost.values()))

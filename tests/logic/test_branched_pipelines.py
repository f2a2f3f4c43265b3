"""Pipelines that branch and join again, two inputs joined, and weekly totals
taken on to months: the model, solved with its inputs fixed to the data,
equals the bill period by period. Each compiled period series is labelled
as the bill labels the period (its first step in the window), so a join or a
later period step sees the same periods on both sides."""

import asyncio
import datetime

import gurobipy
import highspy
import pandas as pd
import pytest
from identity_fuzz import ENERGY, EXPORT, ZONE, Case, price_both

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

UTC = datetime.UTC


pytestmark = pytest.mark.usefixtures("catalogue")


def ds(id, resolution="hourly", unit="kWh"):
    return {"id": id, "resolution": resolution, "unit": unit}


def local(*fields):
    return datetime.datetime(*fields, tzinfo=ZONE)


def component(functions, cost, inputs):
    return {
        "name": "joined",
        "applicable_from": "2020-01-01T00:00:00+01:00",
        "timezone": "Europe/Stockholm",
        "datasets": [d.model_dump() for d in inputs],
        "functions": functions,
        "cost": cost,
    }


WEEKDAY_DAY = {
    "type": "and",
    "conditions": [
        {"type": "day_of_week", "days": [1, 2, 3, 4, 5]},
        {"type": "time_of_day", "from_time": "06:00:00", "to_time": "22:00:00"},
    ],
}
OTHER_HOURS = {"type": "not", "condition": WEEKDAY_DAY}
WEEKEND = {"type": "day_of_week", "days": [6, 7]}


def branch(source, cut, how, name, rate=0.5, resolution="monthly"):
    """`source` cut (a time selection, a mask of the other hours to 0.25, the
    3 highest weekday day hours per day), priced at `rate`, aggregated to
    `resolution`."""
    if cut == "top":
        day = {"type": "select", "input": ds(source), "condition": WEEKDAY_DAY, "output": ds(f"{name}-day")}
        condition = {"type": "highest", "n": 3, "resolution": "daily"}
        top = {
            "type": "select",
            "input": ds(f"{name}-day"),
            "condition": condition,
            "output": ds(f"{name}-cut"),
        }
        first = [day, top]
    elif cut == "mask":
        mask = {"type": "mask", "input": ds(source), "condition": OTHER_HOURS}
        first = [{**mask, "replacement": {"value": 0.25, "unit": "kWh"}, "output": ds(f"{name}-cut")}]
    else:
        condition = WEEKDAY_DAY if cut == "day" else OTHER_HOURS
        first = [{"type": "select", "input": ds(source), "condition": condition, "output": ds(f"{name}-cut")}]
    if cut == "top":
        # The slots are summed over the selection's days before anything else.
        daily = {
            "type": "aggregate",
            "input": ds(f"{name}-cut"),
            "resolution": "daily",
            "aggregation_function": "sum",
            "output": ds(f"{name}-days", "daily"),
        }
        return [*first, daily, *priced(f"{name}-days", "daily", how, name, rate, resolution)]
    return [*first, *priced(f"{name}-cut", "hourly", how, name, rate, resolution)]


def priced(cut, at, how, name, rate, resolution):
    return [
        {
            "type": "multiply",
            "left": ds(cut, at),
            "right": {"value": rate, "unit": "SEK_per_kWh"},
            "output": ds(f"{name}-sek", at, "SEK"),
        },
        {
            "type": "aggregate",
            "input": ds(f"{name}-sek", at, "SEK"),
            "resolution": resolution,
            "aggregation_function": how,
            "output": ds(name, resolution, "SEK"),
        },
    ]


def join(kind, left, right, resolution="monthly"):
    a, b = ds(left, resolution, "SEK"), ds(right, resolution, "SEK")
    out = ds("cost", resolution, "SEK")
    if kind == "add":
        return {"type": "add", "inputs": [a, b], "output": out}
    if kind == "subtract":
        return {"type": "subtract", "left": a, "right": b, "output": out}
    if kind == "mask":
        months = {"type": "month", "months": [1, 10, 11]}
        return {"type": "mask", "input": a, "condition": months, "replacement": b, "output": out}
    return {"type": "clip", "input": a, kind: b, "output": out}


# (left branch, right branch, join): each branch a (source, cut, aggregation).
COMPOSITIONS = {
    # The time-of-use fee in one component: day and other hours at their rates.
    "time-of-use": (("energy", "day", "sum"), ("energy", "other", "sum"), "add"),
    # Daytime import per month less all export per month.
    "import-less-export": (("energy", "day", "sum"), ("export", "all", "sum"), "subtract"),
    "masked-less-selected": (("energy", "mask", "sum"), ("energy", "day", "mean"), "subtract"),
    "top-hours-plus-other-hours": (("energy", "top", "max"), ("energy", "other", "min"), "add"),
    "mask-by-a-branch": (("energy", "day", "max"), ("energy", "other", "sum"), "mask"),
    "mask-by-the-other-input": (("export", "other", "mean"), ("energy", "top", "sum"), "mask"),
    "clip-below-a-branch": (("energy", "mask", "min"), ("energy", "top", "sum"), "minimum"),
    "clip-above-a-branch": (("energy", "top", "mean"), ("export", "other", "min"), "maximum"),
    "clip-above-the-other-input": (("export", "day", "max"), ("energy", "other", "min"), "maximum"),
}
WINDOWS = {
    "january": (local(2025, 1, 1), local(2025, 2, 1)),
    "autumn-change": (local(2025, 10, 20), local(2025, 11, 10)),
}


def composition(name):
    (sa, cut_a, how_a), (sb, cut_b, how_b), kind = COMPOSITIONS[name]
    left = branch(sa, cut_a, how_a, "a", rate=0.76) if cut_a != "all" else all_of(sa, how_a, "a")
    right = branch(sb, cut_b, how_b, "b", rate=0.31) if cut_b != "all" else all_of(sb, how_b, "b")
    return [*left, *right, join(kind, "a", "b")]


def all_of(source, how, name):
    return priced(source, "hourly", how, name, 0.31, "monthly")


@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("name", COMPOSITIONS)
async def test_branched_and_joined_compositions_cost_the_bill(name, window):
    inputs = [ENERGY] + [EXPORT] * any(s == "export" for s, _, _ in COMPOSITIONS[name][:2])
    case = Case(
        0, component(composition(name), ds("cost", "monthly", "SEK"), inputs), *WINDOWS[window], inputs
    )
    outcome = await price_both(case)
    assert outcome.kind == "match", outcome


# ---- the same cases with known numbers ------------------------------------------


def hours(start, end, value=lambda local_hour: 1.0):
    index = pd.date_range(start, end, freq="h", inclusive="left")
    return {t.to_pydatetime().astimezone(UTC): value(t.tz_convert(ZONE)) for t in index}


async def bill_and_model(functions, cost, inputs, start, end, data, solver="highs"):
    """The bill on `data`, and the model's cost with the inputs pinned to it
    and the cost minimised, each as {label: value}."""
    public = {d.id: d for d in inputs}
    tariff = models.Tariff(name="t", tariff_components=[component(functions, cost, inputs)])
    tid = api_client.register_tariff(tariff)
    b = logic.LogicBindings("k")
    (bill,) = await b.calculate_cost(tid, start, end, {public[k]: v for k, v in data.items()})
    if solver == "highs":
        h = highspy.Highs()
        h.silent()
        add = lambda v: h.addVariable(lb=v, ub=v)  # noqa: E731
        columns = {public[k]: {t: add(v) for t, v in values.items()} for k, values in data.items()}
        (modelled,) = await b.add_to_highs_model(tid, start, end, {}, columns, h, minimising_cost=False)
        cost_columns = [v for v in modelled.cost.values() if isinstance(v, highspy.highs.highs_var)]
        h.minimize(sum(cost_columns))
        value_of = h.val
    else:
        g = gurobipy.Model()
        g.Params.OutputFlag = 0
        add = lambda v: g.addVar(lb=v, ub=v)  # noqa: E731
        columns = {public[k]: {t: add(v) for t, v in values.items()} for k, values in data.items()}
        (modelled,) = await b.add_to_gurobi_model(tid, start, end, {}, columns, g, minimising_cost=False)
        g.setObjective(gurobipy.quicksum(modelled.cost.values()))
        g.optimize()
        value_of = lambda v: v.X  # noqa: E731
    return dict(bill.cost), {t: value_of(v) for t, v in modelled.cost.items()}


def assert_bill(got, want):
    bill, model = got
    assert list(bill) == list(model) == [local(*k) for k in want]
    assert list(bill.values()) == pytest.approx(list(want.values()), abs=1e-9)
    assert list(model.values()) == pytest.approx(list(want.values()), abs=1e-6)


def test_the_time_of_use_fee_in_one_component():
    """January, 1 kWh every hour: 368 weekday hours from 06 to 22 at 0.76,
    the other 376 at 0.31. The model used to cost nothing."""
    start, end = WINDOWS["january"]
    got = asyncio.run(
        bill_and_model(
            composition("time-of-use"),
            ds("cost", "monthly", "SEK"),
            [ENERGY],
            start,
            end,
            {"energy": hours(start, end)},
        )
    )
    assert_bill(got, {(2025, 1, 1): 368 * 0.76 + 376 * 0.31})


@pytest.mark.parametrize("solver", ["highs", "gurobi"])
def test_import_less_export_on_either_solver(solver):
    """One week (a small Gurobi model): 2 kWh imported, 0.5 kWh exported every
    hour; 80 weekday day hours at 0.76, 168 export hours at 0.31."""
    start, end = local(2025, 1, 6), local(2025, 1, 13)
    data = {"energy": hours(start, end, lambda t: 2.0), "export": hours(start, end, lambda t: 0.5)}
    got = asyncio.run(
        bill_and_model(
            composition("import-less-export"),
            ds("cost", "monthly", "SEK"),
            [ENERGY, EXPORT],
            start,
            end,
            data,
            solver,
        )
    )
    assert_bill(got, {(2025, 1, 6): 80 * 2.0 * 0.76 - 168 * 0.5 * 0.31})


def weekend_weeks(*then):
    return [
        {"type": "select", "input": ds("energy"), "condition": WEEKEND, "output": ds("weekend")},
        {
            "type": "aggregate",
            "input": ds("weekend"),
            "resolution": "weekly",
            "aggregation_function": "sum",
            "output": ds("weeks", "weekly"),
        },
        *then,
    ]


def to_months(source, how):
    return {
        "type": "aggregate",
        "input": ds(source, "weekly"),
        "resolution": "monthly",
        "aggregation_function": how,
        "output": ds("cost", "monthly"),
    }


SEPTEMBER = {"type": "month", "months": [9]}
HIGHEST_WEEK = {"type": "highest", "n": 1, "resolution": "monthly"}
AUTUMN = (local(2025, 9, 1), local(2025, 12, 1))


def autumn_load(t):
    """1 kWh every hour, 3 kWh on Saturday 4 and Sunday 5 October."""
    return 3.0 if (t.month, t.day) in ((10, 4), (10, 5)) else 1.0


# A week counts in the month in which it begins: the week from Monday 29
# September (whose weekend is 4-5 October) is September's, and the week from
# Monday 20 October holds the 25-hour Sunday of the clock change.
WEEK_CASES = {
    "monthly-mean": (
        weekend_weeks(to_months("weeks", "mean")),
        AUTUMN,
        {(2025, 9, 1): (4 * 48 + 144) / 5, (2025, 10, 1): (3 * 48 + 49) / 4, (2025, 11, 1): 48.0},
    ),
    "september-weeks": (
        weekend_weeks(
            {
                "type": "select",
                "input": ds("weeks", "weekly"),
                "condition": SEPTEMBER,
                "output": ds("sept", "weekly"),
            },
            to_months("sept", "sum"),
        ),
        (local(2025, 9, 22), local(2025, 10, 13)),
        {(2025, 9, 22): 48.0 + 144.0},
    ),
    "highest-week-per-month": (
        weekend_weeks(
            {
                "type": "select",
                "input": ds("weeks", "weekly"),
                "condition": HIGHEST_WEEK,
                "output": ds("top", "weekly"),
            },
            to_months("top", "sum"),
        ),
        AUTUMN,
        {(2025, 9, 1): 144.0, (2025, 10, 1): 49.0, (2025, 11, 1): 48.0},
    ),
}


@pytest.mark.parametrize("name", WEEK_CASES)
def test_weekly_totals_of_selected_hours_taken_on_to_months(name):
    functions, (start, end), want = WEEK_CASES[name]
    data = {"energy": hours(start, end, autumn_load)}
    got = asyncio.run(bill_and_model(functions, ds("cost", "monthly"), [ENERGY], start, end, data))
    assert_bill(got, want)


POWER = models.Dataset(id="power", resolution="hourly", unit="kW")


def test_a_winter_fee_on_weekly_peaks_averaged_per_month():
    """100 SEK/kW on each week's winter peak, averaged per month, from Monday
    27 October: that week's winter hours lie in November, but the week is
    October's. Peaks 4 kW on 1 November and 6 kW on 5 November: the model saw
    one November of two weeks (half the fee)."""
    fns = [
        {
            "type": "select",
            "input": ds("power", unit="kW"),
            "condition": {"type": "month", "months": [11, 12, 1]},
            "output": ds("winter", unit="kW"),
        },
        {
            "type": "aggregate",
            "input": ds("winter", unit="kW"),
            "resolution": "weekly",
            "aggregation_function": "max",
            "output": ds("peak", "weekly", "kW"),
        },
        {
            "type": "aggregate",
            "input": ds("peak", "weekly", "kW"),
            "resolution": "monthly",
            "aggregation_function": "mean",
            "output": ds("mean", "monthly", "kW"),
        },
        {
            "type": "multiply",
            "left": ds("mean", "monthly", "kW"),
            "right": {"value": 100.0, "unit": "SEK_per_kW"},
            "output": ds("cost", "monthly", "SEK"),
        },
    ]
    start, end = local(2025, 10, 27), local(2025, 11, 10)
    peaks = {(11, 1, 18): 4.0, (11, 5, 8): 6.0}
    data = {"power": hours(start, end, lambda t: peaks.get((t.month, t.day, t.hour), 1.0))}
    got = asyncio.run(bill_and_model(fns, ds("cost", "monthly", "SEK"), [POWER], start, end, data))
    assert_bill(got, {(2025, 10, 27): 400.0, (2025, 11, 1): 600.0})


# A data series that has no value in some period (a month in which no week of
# the window begins, a missing price) met by a compiled one: on data the
# result has no value there, and the model leaves that period out as well
# rather than refusing the NaN ("lb and ub must be finite").
WEEKLY_FEE = [
    {
        "type": "constant",
        "value": {"value": 10.0, "unit": "SEK"},
        "resolution": "weekly",
        "output": ds("fee", "weekly", "SEK"),
    },
    {
        "type": "aggregate",
        "input": ds("fee", "weekly", "SEK"),
        "resolution": "monthly",
        "aggregation_function": "sum",
        "output": ds("fees", "monthly", "SEK"),
    },
    *priced("energy", "hourly", "sum", "energy-cost", 0.5, "monthly"),
]
WEEKLY_FEE_JOINS = {
    "weekly-fee-plus-energy": [*WEEKLY_FEE, join("add", "fees", "energy-cost")],
    "energy-less-weekly-fee": [*WEEKLY_FEE, join("subtract", "energy-cost", "fees")],
}
NO_WEEK_BEGINS = {  # the last month of each window holds no Monday of it
    "year-end": (local(2025, 12, 22), local(2026, 1, 4)),
    "into-may": (local(2025, 3, 19, 2), local(2025, 5, 4, 15)),
}


@pytest.mark.parametrize("window", NO_WEEK_BEGINS)
@pytest.mark.parametrize("name", WEEKLY_FEE_JOINS)
async def test_a_period_without_a_value_on_data_is_left_out_of_the_model(name, window):
    cost = ds("cost", "monthly", "SEK")
    case = Case(0, component(WEEKLY_FEE_JOINS[name], cost, [ENERGY]), *NO_WEEK_BEGINS[window], [ENERGY])
    outcome = await price_both(case)
    assert outcome.kind == "match", outcome

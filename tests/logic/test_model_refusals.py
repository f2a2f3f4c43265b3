"""What a model cannot take, end to end: hourly energy capped by a monthly
subscribed kW is priced on data, but with the kW as a model column and the
energy as data the clip is refused with NotImplementedError saying what
works; with the energy as columns too, the solved model is the bill."""

from __future__ import annotations

import highspy
import numpy as np
import pandas as pd
import pytest
from window_support import (
    STOCKHOLM,
    UTC,
    aggregate,
    component,
    ds,
    entries,
    level,
    local,
    multiply,
    public,
    resample,
)

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

pytestmark = pytest.mark.usefixtures("catalogue")

ENERGY = ds("energy", "hourly", "kWh")
SUBSCRIBED = ds("subscribed-power", "monthly", "kW")
HOURLY_KW = ds("hourly-power", "hourly", "kW")
CAP = ds("hourly-cap", "hourly", "kWh")
CAPPED = ds("capped-energy", "hourly", "kWh")
PRICE = 0.5  # SEK/kWh
KW = 2.5
START, END = local(2025, 3, 10), local(2025, 3, 13)
WIDE = 1e4  # input columns get wide bounds; equality rows fix them

REFUSAL = (
    "Clip 'capped-energy' cannot be compiled: its input 'energy' holds data while its maximum "
    "'hourly-cap' holds model variables, and only model variables are clipped in a model; give the "
    "input as model variables too (columns fixed to the data's values, for 'energy' or for the "
    "datasets it is computed from)"
)


def register() -> object:
    """The capped energy at PRICE, summed per day."""
    functions = [
        resample(SUBSCRIBED, HOURLY_KW),
        multiply(HOURLY_KW, level(1.0, "hours"), CAP),
        {"type": "clip", "input": ENERGY, "maximum": CAP, "output": CAPPED},
        multiply(CAPPED, level(PRICE, "SEK_per_kWh"), ds("hourly-cost", "hourly", "SEK")),
        aggregate(ds("hourly-cost", "hourly", "SEK"), "sum", ds("cost", "daily", "SEK")),
    ]
    tariff = models.Tariff(
        name="capped", tariff_components=[component("capped", [ENERGY, SUBSCRIBED], functions)]
    )
    return api_client.register_tariff(tariff)


def readings() -> tuple[dict, dict]:
    hours = pd.date_range(START, END, freq="h", inclusive="left")
    energy = dict(zip(hours.tz_convert(UTC).to_pydatetime(), np.linspace(0.5, 4.5, len(hours)).round(3)))
    return energy, {local(2025, 3, 1): KW}


def pandas_bill(energy: dict) -> dict:
    """Each hour's kWh capped at KW for the hour, at PRICE, summed per local day."""
    hourly = pd.Series(energy).tz_convert(STOCKHOLM)
    cost = (hourly.clip(upper=KW * 1.0) * PRICE).groupby(hourly.index.normalize()).sum()
    return {t.tz_convert(UTC): float(v) for t, v in cost.items()}


def columns(h: highspy.Highs, values: dict, fixed: bool = True) -> dict:
    """A column per reading, keyed in UTC, fixed to it by an equality row."""
    out = {}
    for t, v in values.items():
        x = out[t.astimezone(UTC)] = h.addVariable(lb=-WIDE, ub=WIDE)
        if fixed:
            h.addConstr(x == v)
    return out


def new_model() -> highspy.Highs:
    h = highspy.Highs()
    h.silent()
    return h


async def test_the_bill_on_data():
    energy, kw = readings()
    (cost,) = await logic.LogicBindings("k").calculate_cost(
        register(), START, END, {public(ENERGY): energy, public(SUBSCRIBED): kw}
    )
    bill = pandas_bill(energy)
    assert len(bill) == 3 and min(energy.values()) < KW < max(energy.values())  # the cap bites
    assert entries(cost.cost) == pytest.approx(bill, rel=1e-12)


@pytest.mark.parametrize("minimising_cost", [False, True])
async def test_a_kw_column_capping_energy_data_is_refused(minimising_cost):
    energy, kw = readings()
    h = new_model()
    with pytest.raises(NotImplementedError) as caught:
        await logic.LogicBindings("k").add_to_highs_model(
            register(),
            START,
            END,
            {public(ENERGY): energy},
            {public(SUBSCRIBED): columns(h, kw, fixed=False)},
            h,
            minimising_cost=minimising_cost,
        )
    assert str(caught.value) == REFUSAL


async def test_with_the_energy_as_fixed_columns_the_model_is_the_bill():
    energy, kw = readings()
    h = new_model()
    variables = {public(SUBSCRIBED): columns(h, kw), public(ENERGY): columns(h, energy)}
    (cost,) = await logic.LogicBindings("k").add_to_highs_model(
        register(), START, END, {}, variables, h, minimising_cost=False
    )
    cost_columns = [v for v in cost.cost.values() if isinstance(v, highspy.highs.highs_var)]
    assert len(cost_columns) == 3
    h.minimize(sum(cost_columns))
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    solved = entries({t: h.val(v) for t, v in cost.cost.items()})
    assert solved == pytest.approx(pandas_bill(energy), rel=1e-9, abs=1e-9)

"""A tariff's time condition reads the hour that the window's start cuts at
the hour's own start: hourly readings of 2, 4 and 8 kWh at 10:00, 11:00 and
12:00, selected (or masked to 0) between 10:30 and 12:00, cost the same from
10:00, 10:30 and 10:45, in the bill and in a HiGHS model whose energy columns
are fixed to the readings."""

import highspy
import pytest
from window_support import UTC, aggregate, component, ds, level, local, public

import zedozevaza.bindings.logic as logic
from zedozevaza import api_client, models

ENERGY = ds("energy", "hourly", "kWh")
CHOSEN = ds("chosen", "hourly", "kWh")
BETWEEN = {"type": "time_of_day", "from_time": "10:30", "to_time": "12:00"}
READINGS = {local(2025, 1, 8, h).astimezone(UTC): v for h, v in ((10, 2.0), (11, 4.0), (12, 8.0))}

FUNCTIONS = {
    "select": ({"type": "select", "input": ENERGY, "condition": BETWEEN, "output": CHOSEN}, 4.0),
    "mask": (
        {
            "type": "mask",
            "input": ENERGY,
            "condition": BETWEEN,
            "replacement": level(0.0, "kWh"),
            "output": CHOSEN,
        },
        10.0,
    ),
}


async def bill_and_model(tariff_id, start, end):
    b = logic.LogicBindings("k")
    bill = await b.calculate_cost(tariff_id, start, end, {public(ENERGY): READINGS})
    h = highspy.Highs()
    h.silent()
    columns = {}
    for t, v in READINGS.items():
        x = columns[t] = h.addVariable(lb=-1e4, ub=1e4)
        h.addConstr(x == v)
    costs = await b.add_to_highs_model(
        tariff_id, start, end, {}, {public(ENERGY): columns}, h, minimising_cost=False
    )
    entries = [v for c in costs for v in c.cost.values()]
    h.minimize(sum(v for v in entries if isinstance(v, highspy.highs.highs_var)))
    assert h.getModelStatus() == highspy.HighsModelStatus.kOptimal
    model = sum(h.val(v) if isinstance(v, highspy.highs.highs_var) else v for v in entries)
    return sum(v for c in bill for v in c.cost.values()), model


@pytest.mark.parametrize("minute", [0, 30, 45])
@pytest.mark.parametrize("kind", FUNCTIONS)
async def test_the_cut_hour_is_read_at_its_start(catalogue, kind, minute):
    function, expected = FUNCTIONS[kind]
    total = aggregate(CHOSEN, "sum", ds("cost", "daily", "kWh"))
    tariff = models.Tariff(name="cut hour", tariff_components=[component(kind, [ENERGY], [function, total])])
    tariff_id = api_client.register_tariff(tariff)
    bill, model = await bill_and_model(tariff_id, local(2025, 1, 8, 10, minute), local(2025, 1, 8, 13))
    assert bill == expected
    assert model == pytest.approx(expected, abs=1e-9)

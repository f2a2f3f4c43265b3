"""Repeated calls keep no objects behind."""

import gc
import sys

from logic_support import POWER, hourly, tariff, window

import zedozevaza.bindings.logic as logic

START, END = window("2025-01-06T00:00:00+01:00", "2025-01-07T00:00:00+01:00")


async def test_no_growth_over_10000_calls(service):
    tid = service.add(tariff("fixed_monthly_fee.json", "monthly_power_fee.json"))
    b = logic.LogicBindings("k")
    data = {POWER: hourly(START, 24)}

    async def run(n):
        for _ in range(n):
            result = await b.calculate_cost(tid, START, END, data)
            assert len(result) == 2

    # Growth is counted in live objects, not bytes: the interpreter's free
    # lists and one-off table resizes retain memory without any reference
    # being lost, while a lost reference per call shows as 10,000 blocks.
    await run(2_000)
    gc.collect()
    objects, blocks = len(gc.get_objects()), sys.getallocatedblocks()
    await run(10_000)
    gc.collect()
    assert len(gc.get_objects()) - objects < 100
    assert sys.getallocatedblocks() - blocks < 1_000

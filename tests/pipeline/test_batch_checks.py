"""Mask, Clip and Lookup write their rows in one pass only while the batch
classes' checks are the module's own: a replaced __post_init__ runs on each
block as it would if the blocks were built one by one, and the block is the
same. Non-canonical bounds take the literal route to the same block."""

import numpy as np
import pandas as pd
import pytest
from reference import functions as ref
from reference.period_support import R, same_block, timeline, variables

import zedozevaza.bindings._engine as e


def kw(resolution="hourly"):
    return {"output": e.Dataset(id="out", resolution=resolution, unit="kW")}


@pytest.fixture(scope="module")
def tl():
    return timeline((2024, 10, 26), (2024, 10, 28))


def cases(tl):
    index = tl.get_as(R.HOURLY)
    n = len(index)
    rng = np.random.default_rng(4)
    lb = rng.uniform(-5, 5, n)
    x = variables(0, lb, lb + rng.uniform(0, 10, n), index)
    data = pd.Series(rng.normal(size=n), index=index)
    ds = e.Dataset(id="in", resolution="hourly", unit="kW")
    level = e.Level(value=1.0, unit="kW")
    mask = e.Mask(
        input=ds,
        condition={"type": "time_of_day", "from_time": "06:00", "to_time": "22:00"},
        replacement=level,
        **kw(),
    )
    clip = e.Clip(input=ds, minimum=level, maximum=level, **kw())
    lookup = e.Lookup(tier_selector=ds, levels=[1.0, 2.0, 4.0], boundaries=[0.0, 3.0], unit="kW", **kw())
    return {
        # name: (batch class replaced, native, literal, rows of the blocks checked one by one)
        "mask": (
            e.EqualitySeries,
            lambda: mask.compile(tl, 100, True, input=x, replacement=data),
            lambda: ref.mask_compile(mask, tl, 100, x, data),
            [32, n - 32, n],
        ),
        "clip exact": (
            e.InequalitySeries,
            lambda: clip.compile(tl, 100, False, input=x, minimum=data, maximum=3.0),
            lambda: ref.clip_compile(100, False, x, minimum=data, maximum=3.0),
            [n] * 8 + [8 * n],
        ),
        "lookup": (
            e.InequalitySeries,
            lambda: lookup.compile(tl, 100, True, tier_selector=x),
            lambda: ref.lookup_compile(lookup, 100, x),
            None,
        ),
    }


@pytest.mark.parametrize("name", ["mask", "clip exact", "lookup"])
def test_replaced_checks_run_on_each_block(tl, name):
    cls, native, literal, blocks = cases(tl)[name]
    expected = native()
    calls = []
    original = cls.__post_init__
    cls.__post_init__ = lambda self: calls.append(len(self.rhs)) or original(self)
    try:
        got = native()
    finally:
        del cls.__post_init__
    assert same_block(got, expected) and same_block(got, literal())
    if blocks is not None:
        assert calls == blocks
    else:
        # the lower rows, the upper rows, then their join
        pairs = len(got.auxiliaries[0].cols)
        assert calls == [pairs, pairs, 2 * pairs]


def test_strided_bounds_take_the_literal_route(tl):
    index = tl.get_as(R.HOURLY)
    n = len(index)
    wide = np.linspace(-5, 8, 2 * n)
    x = e.VariableSeries(np.arange(n, dtype=np.int64), wide[::2], wide[::2] + 2.5, np.zeros(n, bool), index)
    assert not x.lb.flags.c_contiguous
    lookup = e.Lookup(
        tier_selector=e.Dataset(id="in", resolution="hourly", unit="kW"),
        levels=[1.0, 2.0, 4.0],
        boundaries=[0.0, 3.0],
        unit="kW",
        **kw(),
    )
    assert same_block(lookup.compile(tl, 100, True, tier_selector=x), ref.lookup_compile(lookup, 100, x))

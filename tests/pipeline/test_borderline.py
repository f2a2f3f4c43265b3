"""Mask, Clip and Lookup on an empty window and on all-NaN data: the literal
form's result, never an error of their own."""

import numpy as np
import pandas as pd
import pytest
from reference import functions as ref
from reference.period_support import R, same_block, timeline, variables

import zedozevaza.bindings._engine as e

DS = e.Dataset(id="in", resolution="hourly", unit="kW")
OUT = e.Dataset(id="out", resolution="hourly", unit="kW")
LEVEL = e.Level(value=1.0, unit="kW")
MASK = e.Mask(input=DS, condition={"type": "month", "months": [10]}, replacement=LEVEL, output=OUT)
CLIP = e.Clip(input=DS, minimum=LEVEL, maximum=LEVEL, output=OUT)
LOOKUP = e.Lookup(tier_selector=DS, levels=[1.0, 2.0], boundaries=[10.0], unit="kW", output=OUT)

# name: (compute on data, its literal form, compile on variables, its literal form)
FUNCTIONS = {
    "mask": (
        lambda tl, s: MASK.compute(tl, input=s, replacement=0.0),
        lambda tl, s: ref.mask_compute(MASK, tl, s, 0.0),
        lambda tl, x: MASK.compile(tl, 3, True, input=x, replacement=0.0),
        lambda tl, x: ref.mask_compile(MASK, tl, 3, x, 0.0),
    ),
    "clip": (
        lambda tl, s: CLIP.compute(tl, input=s, minimum=0.0, maximum=2.0),
        lambda tl, s: ref.clip_compute(s, minimum=0.0, maximum=2.0),
        lambda tl, x: CLIP.compile(tl, 3, False, input=x, minimum=0.0, maximum=2.0),
        lambda tl, x: ref.clip_compile(3, False, x, minimum=0.0, maximum=2.0),
    ),
    "lookup": (
        lambda tl, s: LOOKUP.compute(tl, tier_selector=s),
        lambda tl, s: ref.lookup_compute(LOOKUP, s),
        lambda tl, x: LOOKUP.compile(tl, 3, True, tier_selector=x),
        lambda tl, x: ref.lookup_compile(LOOKUP, 3, x),
    ),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_empty_window(name):
    compute, compute_literal, compile_, compile_literal = FUNCTIONS[name]
    tl = timeline((2024, 10, 26), (2024, 10, 26))
    index = tl.get_as(R.HOURLY)
    assert len(index) == 0
    series = pd.Series([], index=index, dtype=float)
    pd.testing.assert_series_equal(compute(tl, series), compute_literal(tl, series))
    x = variables(0, np.zeros(0), np.zeros(0), index)
    block = compile_(tl, x)
    assert same_block(block, compile_literal(tl, x)) and len(block.output.cols) == 0


@pytest.mark.parametrize("name", FUNCTIONS)
def test_all_nan_periods_stay_nan(name):
    compute, compute_literal, _, _ = FUNCTIONS[name]
    tl = timeline((2024, 10, 26), (2024, 10, 28))
    series = pd.Series(np.nan, index=tl.get_as(R.HOURLY))
    got = compute(tl, series)
    assert got.isna().all()
    pd.testing.assert_series_equal(got, compute_literal(tl, series))

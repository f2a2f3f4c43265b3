"""Inputs indexed in any datetime resolution and any zone are the same
instants as their nanosecond UTC form: the run gives the same costs and the
same compiled blocks for both, across both clock changes of the tariffs'
zone."""

import dataclasses
import datetime as dt

import numpy as np
import pandas as pd
import pytest
from test_realistic_tariffs_end_to_end import CASES, engine_inputs, local_time, occurrences_for

import zedozevaza.bindings._engine as e

WINDOWS = {"spring": ((2025, 3, 28), (2025, 4, 2)), "autumn": ((2025, 10, 24), (2025, 10, 29))}
UNITS = ["s", "ms", "us", "ns"]
ZONES = ["UTC", "Europe/Stockholm", "America/New_York", dt.timezone(dt.timedelta(hours=5, minutes=30))]
TARIFFS = ["monthly power fee", "time of use energy"]


def same(got, expected, where="result"):
    """Equal values of the same types, arrays bit for bit with their dtypes."""
    assert type(got) is type(expected), where
    if isinstance(expected, pd.Series):
        pd.testing.assert_series_equal(got, expected, check_exact=True, check_freq=True)
    elif isinstance(expected, pd.Index):
        pd.testing.assert_index_equal(got, expected, exact=True)
        assert got.freq == expected.freq, where
    elif isinstance(expected, np.ndarray):
        assert got.dtype == expected.dtype, where
        np.testing.assert_array_equal(got, expected, err_msg=where)
    elif dataclasses.is_dataclass(expected):
        for f in dataclasses.fields(expected):
            same(getattr(got, f.name), getattr(expected, f.name), f"{where}.{f.name}")
    elif isinstance(expected, (list, tuple)):
        assert len(got) == len(expected), where
        for k, (a, b) in enumerate(zip(got, expected)):
            same(a, b, f"{where}[{k}]")
    elif isinstance(expected, dict):
        assert list(got) == list(expected), where
        for k in expected:
            same(got[k], expected[k], f"{where}[{k!r}]")
    else:
        assert got == expected, where


def run(case, window, index_of):
    """The run on data and the compiled run, the inputs indexed by
    index_of(nanosecond UTC index)."""
    tariff = CASES[case]
    component = tariff.component()
    start, end = (local_time(component.timezone, *t) for t in WINDOWS[window])
    occurrences = occurrences_for(component, start, end)
    stamps = tariff.stamps(start, end).as_unit("ns")
    data = tariff.inputs(stamps, np.random.default_rng(7), rough=True)
    data = {k: pd.Series(v.to_numpy(), index=index_of(v.index)) for k, v in data.items()}
    inputs = engine_inputs(component, data)
    tl = e.build_timeline([component], inputs, occurrences, start_time=start, end_time=end)
    costs = e.run_pipeline([component], inputs, timeline=tl).all_series
    variables = {}
    col = 0
    for dataset, values in inputs.items():
        n = len(values)
        variables[dataset] = e.VariableSeries.continuous(
            col, np.full(n, -50.0), np.full(n, 50.0), values.index
        )
        col += n
    ctx = e.run_pipeline([component], variables, timeline=tl, next_available_col=col, assume_convex=False)
    return costs, ctx.all_series, ctx.function_blocks


@pytest.mark.parametrize("zone", ZONES, ids=str)
@pytest.mark.parametrize("unit", UNITS)
@pytest.mark.parametrize("window", WINDOWS)
@pytest.mark.parametrize("case", TARIFFS)
def test_an_input_index_in_any_resolution_and_zone_prices_as_nanoseconds_in_utc(case, window, unit, zone):
    expected = run(case, window, lambda index: index.tz_convert("UTC").as_unit("ns"))
    got = run(case, window, lambda index: index.tz_convert(zone).as_unit(unit))
    same(got, expected)

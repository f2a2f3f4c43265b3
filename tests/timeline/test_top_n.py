import datetime as dt

import numpy as np
import pandas as pd
import pytest
from reference import timeline as literal
from timeline_helpers import UTC, R, build, literal_timeline

from zedozevaza.bindings import _engine

COLUMNS = _engine._RESOLUTION_ACCESSORS


def condition(kind, n, resolution):
    cls = _engine.HighestCondition if kind == "highest" else _engine.LowestCondition
    return cls(n=n, resolution=resolution)


@pytest.mark.parametrize("kind", ["highest", "lowest"])
@pytest.mark.parametrize(
    "zone_name,start,end",
    [
        ("Europe/Stockholm", (2025, 10, 20), (2025, 11, 3)),
        ("Europe/Oslo", (2025, 3, 29, 10, 7), (2025, 4, 8, 13)),
    ],
)
def test_top_n_equals_literal(kind, zone_name, start, end):
    rng = np.random.default_rng(3)
    tl_literal, frame = literal_timeline(zone_name, start, end)
    tl = build(zone_name, start, end)
    steps = frame.index
    for trial in range(6):
        # partial periods, entries outside the window, ties, NaN (some
        # periods with fewer numbers than n)
        index = steps[rng.integers(0, 30) : len(steps) - rng.integers(0, 30)]
        if trial % 2:
            index = index.tz_convert(UTC)
            index = index.append(pd.date_range(index[-1] + dt.timedelta(days=9), periods=1))
        values = rng.integers(0, 4, size=len(index)).astype(float)
        values[rng.random(len(index)) < 0.2] = np.nan
        values[(index.hour == 5)] = np.nan
        series = pd.Series(values, index=index)
        for resolution in [R.HOURLY, R.DAILY, R.WEEKLY]:
            for n in [1, 3, 5]:
                c = condition(kind, n, resolution)
                expected = literal.top_n_mask(frame, series, COLUMNS[resolution], n, kind == "highest")
                got = tl.build_condition_mask(series, c)
                assert got.dtype == np.bool_ and got.shape == (len(series),)
                np.testing.assert_array_equal(got, expected, err_msg=f"{kind} {n} {resolution}")
                np.testing.assert_array_equal(tl_literal.build_condition_mask(series, c), expected)


@pytest.mark.parametrize(
    "kind,n,values",
    [
        # pandas 2 leaves the NaN beside the 0.0 at 10:00 out of the top-up;
        # pandas 3 tops up by position
        ("highest", 3, [0.0, np.nan, np.nan, np.nan, 1.0]),
        ("lowest", 10, [0.0, np.nan, np.nan, np.nan, 1.0]),
        ("highest", 2, [np.nan, 2.0, np.nan, np.nan, np.nan]),
    ],
)
def test_top_n_with_repeated_stamps_tops_up_as_pandas_does(kind, n, values):
    tl, frame = literal_timeline("Europe/Stockholm", (2025, 1, 1, 10), (2025, 1, 1, 11))
    fast = build("Europe/Stockholm", (2025, 1, 1, 10), (2025, 1, 1, 11))
    series = pd.Series(values, index=frame.index[[0, 0, 1, 2, 3]])
    expected = literal.top_n_mask(frame, series, COLUMNS[R.DAILY], n, kind == "highest")
    assert list(fast.build_condition_mask(series, condition(kind, n, R.DAILY))) == list(expected)


def test_top_n_with_repeated_stamps_and_nan_equals_literal():
    tl, frame = literal_timeline("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    fast = build("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    rng = np.random.default_rng(4)
    for _ in range(3):
        index = frame.index.repeat(rng.integers(1, 3, size=len(frame)))
        values = rng.integers(0, 3, size=len(index)).astype(float)
        values[rng.random(len(index)) < 0.7] = np.nan
        series = pd.Series(values, index=index)
        for kind in ["highest", "lowest"]:
            for resolution in [R.HOURLY, R.DAILY]:
                for n in [1, 3, 9, 40]:
                    expected = literal.top_n_mask(frame, series, COLUMNS[resolution], n, kind == "highest")
                    got = fast.build_condition_mask(series, condition(kind, n, resolution))
                    np.testing.assert_array_equal(got, expected, err_msg=f"{kind} {n} {resolution}")


@pytest.mark.parametrize("kind", ["highest", "lowest"])
@pytest.mark.parametrize("n", [1, 3, 12])
@pytest.mark.parametrize("strided", [False, True])
def test_top_n_over_exactly_the_steps_equals_literal(kind, n, strided):
    # A series indexed by the timeline's own steps: entries are rows.
    tl_literal, frame = literal_timeline("Europe/Stockholm", (2025, 10, 24), (2025, 10, 29))
    tl = build("Europe/Stockholm", (2025, 10, 24), (2025, 10, 29))
    rng = np.random.default_rng(5)
    values = rng.integers(0, 4, size=(len(frame), 2)).astype(float)
    values[rng.random(len(frame)) < 0.2, 0] = np.nan
    series = pd.Series(values[:, 0] if strided else values[:, 0].copy(), index=tl.get_as(R.QUARTER_HOURLY))
    for resolution in [R.HOURLY, R.DAILY]:
        c = condition(kind, n, resolution)
        expected = literal.top_n_mask(frame, series, COLUMNS[resolution], n, kind == "highest")
        np.testing.assert_array_equal(tl.build_condition_mask(series, c), expected)
        np.testing.assert_array_equal(tl_literal.build_condition_mask(series, c), expected)


@pytest.mark.parametrize("kind", ["highest", "lowest"])
@pytest.mark.parametrize("starts_of", [R.HOURLY, R.DAILY])
def test_top_n_over_period_starts_equals_literal(kind, starts_of):
    # A series indexed by the period starts of a resolution (as hourly means
    # are), by an equal copy of them, and by the same stamps but one: the
    # entries are distinct steps, their rows the periods' first rows.
    tl_literal, frame = literal_timeline("Europe/Stockholm", (2025, 10, 18), (2025, 11, 4))
    tl = build("Europe/Stockholm", (2025, 10, 18), (2025, 11, 4))
    rng = np.random.default_rng(7)
    starts = tl.get_as(starts_of)
    for index in [starts, starts.copy(deep=True), starts[1:], starts.tz_convert(UTC)]:
        values = rng.integers(0, 4, size=len(index)).astype(float)
        values[rng.random(len(index)) < 0.2] = np.nan
        series = pd.Series(values, index=index)
        for resolution in [R.DAILY, R.WEEKLY, R.MONTHLY]:
            for n in [1, 3, 12]:
                c = condition(kind, n, resolution)
                expected = literal.top_n_mask(frame, series, COLUMNS[resolution], n, kind == "highest")
                np.testing.assert_array_equal(
                    tl.build_condition_mask(series, c), expected, err_msg=f"{kind} {n} {resolution}"
                )
                np.testing.assert_array_equal(tl_literal.build_condition_mask(series, c), expected)

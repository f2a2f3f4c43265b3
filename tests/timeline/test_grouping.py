import datetime as dt

import numpy as np
import pandas as pd
import pytest
from engine_internals import engine_internals
from reference import timeline as literal
from timeline_helpers import UTC, R, build, literal_timeline

from zedozevaza.bindings import _engine

COLUMNS = _engine._RESOLUTION_ACCESSORS

AGGREGATIONS = {
    "sum_min_count": lambda g: g.sum(min_count=1),
    "mean": lambda g: g.mean(),
    "max": lambda g: g.max(),
    "min": lambda g: g.min(),
    "count": lambda g: g.count(),
}

WINDOWS = [
    ("Europe/Stockholm", (2025, 10, 20), (2025, 11, 3)),  # the autumn fortnight
    ("Europe/Stockholm", (2025, 3, 24, 10, 7), (2025, 4, 2, 13)),  # spring, off the quarter hour
    ("Europe/Oslo", (2024, 12, 20), (2025, 2, 3)),
    ("Australia/Lord_Howe", (2025, 4, 3), (2025, 4, 9)),
]


def random_series(index, rng, *, nan=True, ties=True):
    values = rng.normal(size=len(index))
    if ties:
        values = np.round(values, 1)
    if nan:
        values[rng.random(len(index)) < 0.1] = np.nan
    return pd.Series(values, index=index, name="input")


@pytest.mark.parametrize("zone_name,start,end", WINDOWS)
@pytest.mark.parametrize("agg", sorted(AGGREGATIONS))
def test_group_by_equals_literal(zone_name, start, end, agg):
    rng = np.random.default_rng(7)
    tl_literal, frame = literal_timeline(zone_name, start, end)
    tl = build(zone_name, start, end)
    steps = frame.index
    for index in [steps, steps.tz_convert(UTC)]:
        series = random_series(index, rng)
        for resolution, cols in COLUMNS.items():
            expected = literal.group_by(frame, series, cols, AGGREGATIONS[agg])
            pd.testing.assert_series_equal(tl.group_by(series, resolution, AGGREGATIONS[agg]), expected)
            pd.testing.assert_series_equal(
                tl_literal.group_by(series, resolution, AGGREGATIONS[agg]), expected
            )


@pytest.mark.parametrize("zone_name,start,end", WINDOWS)
def test_group_values_equal_literal(zone_name, start, end):
    rng = np.random.default_rng(11)
    tl, frame = literal_timeline(zone_name, start, end)
    # entries outside the window and a partial first period play no part
    index = frame.index[5:].append(pd.date_range(frame.index[-1] + dt.timedelta(days=3), periods=1))
    series = random_series(index, rng)
    for resolution, cols in COLUMNS.items():
        got = tl.group_values(series, resolution)
        expected = literal.group_values(frame, series, cols)
        pd.testing.assert_series_equal(got.sum(), expected.sum())
        pd.testing.assert_series_equal(got.ngroup(), expected.ngroup())


def test_hourly_sums_across_the_autumn_change():
    tl = build("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    steps = tl.get_as(R.QUARTER_HOURLY)
    series = pd.Series(np.arange(100.0), index=steps)
    sums = tl.group_by(series, R.HOURLY, lambda g: g.sum(min_count=1))
    assert len(sums) == 25
    assert [str(t) for t in sums.index[2:4]] == ["2025-10-26 02:00:00+02:00", "2025-10-26 02:00:00+01:00"]
    assert list(sums.iloc[2:4]) == [8 + 9 + 10 + 11, 12 + 13 + 14 + 15]
    numbers = tl.group_index(steps, R.HOURLY).ngroup().to_numpy()
    assert list(numbers[8:16]) == [2] * 4 + [3] * 4
    assert list(np.unique(numbers)) == list(range(25)) and (np.diff(numbers) >= 0).all()


def test_group_index_orders_groups_chronologically_for_any_row_order():
    tl = build("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    steps = tl.get_as(R.QUARTER_HOURLY)
    # the second 02:00 hour first, then the first one
    index = steps[[12, 8, 13, 9, 30]]
    assert list(tl.group_index(index, R.HOURLY).ngroup()) == [1, 0, 1, 0, 2]
    assert list(tl.group_index(steps[::-1], R.DAILY).ngroup()) == [0] * 100


def test_group_index_with_a_foreign_stamp_is_a_key_error():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    with pytest.raises(KeyError):
        tl.group_index(pd.DatetimeIndex([pd.Timestamp("2025-01-01 00:05", tz=UTC)]), R.HOURLY)


def test_group_by_with_a_missing_period_is_a_length_mismatch():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 4))
    steps = tl.get_as(R.QUARTER_HOURLY)
    series = pd.Series(1.0, index=steps[(steps.day != 2)])
    with pytest.raises(ValueError, match="Length mismatch"):
        tl.group_by(series, R.DAILY, lambda g: g.sum())


def test_group_by_edges():
    tl = build("Europe/Stockholm", (2026, 12, 28, 10), (2027, 1, 11))
    steps = tl.get_as(R.QUARTER_HOURLY)
    series = pd.Series(1.0, index=steps)
    weekly = tl.group_by(series, R.WEEKLY, lambda g: g.sum())
    assert [str(t) for t in weekly.index] == ["2026-12-28 10:00:00+01:00", "2027-01-04 00:00:00+01:00"]
    series[steps.day == 30] = np.nan
    daily = tl.group_by(series, R.DAILY, lambda g: g.sum(min_count=1))
    assert np.isnan(daily.iloc[2]) and daily.iloc[0] == 56
    assert daily.index.name is None and daily.name == "value"
    iso_2025 = build("Europe/Stockholm", (2024, 12, 30), (2025, 1, 6))
    assert len(iso_2025.get_as(R.WEEKLY)) == 1


def test_group_by_of_integers_and_unsorted_series_takes_the_literal_path():
    tl, frame = literal_timeline("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28))
    fast = build("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28))
    ints = pd.Series(np.arange(len(frame)), index=frame.index)
    for series in [ints, ints.iloc[::-1]]:
        for resolution, cols in COLUMNS.items():
            # groups stay chronological whatever the order of the series
            expected = literal.group_by(frame, series.sort_index(), cols, lambda g: g.sum())
            pd.testing.assert_series_equal(fast.group_by(series, resolution, lambda g: g.sum()), expected)


def period_numbers(timeline, index, resolution):
    return engine_internals().period_numbers(timeline, index, resolution)


@pytest.mark.parametrize("zone_name,start,end", WINDOWS)
def test_period_numbers_equal_the_grouping(zone_name, start, end):
    tl = build(zone_name, start, end)
    steps = tl.get_as(R.QUARTER_HOURLY)
    rng = np.random.default_rng(5)
    for index in [steps, steps[10:-7:3].tz_convert(UTC), steps[rng.permutation(len(steps))[:50]]]:
        for resolution in R:
            numbers = period_numbers(tl, index, resolution)
            assert numbers.dtype == np.int64
            np.testing.assert_array_equal(numbers, tl.group_index(index, resolution).ngroup().to_numpy())
    with pytest.raises(KeyError):
        period_numbers(tl, pd.DatetimeIndex([steps[0] + dt.timedelta(minutes=1)]), R.DAILY)


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_period_numbers_of_stamps_in_any_resolution(unit):
    tl = build("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28))
    steps = tl.get_as(R.QUARTER_HOURLY)
    index = steps[::-5].tz_convert(UTC).as_unit(unit)
    expected = tl.group_index(steps[::-5], R.HOURLY).ngroup().to_numpy()
    np.testing.assert_array_equal(period_numbers(tl, index, R.HOURLY), expected)
    # A stamp that is no step: NaT, or one beyond what nanoseconds hold (the
    # grouping's own error for it, which differs between pandas lines).
    with pytest.raises(KeyError):
        period_numbers(tl, index.insert(1, pd.NaT), R.HOURLY)
    if unit != "ns":
        beyond = index.insert(1, pd.Timestamp("2300-01-01", tz=UTC).as_unit(unit))
        with pytest.raises(Exception) as grouping_error:
            tl.group_index(beyond, R.HOURLY)
        with pytest.raises(type(grouping_error.value)):
            period_numbers(tl, beyond, R.HOURLY)


def test_group_by_with_repeated_stamps_equals_literal():
    tl, frame = literal_timeline("Europe/Stockholm", (2025, 10, 26), (2025, 10, 28))
    fast = build("Europe/Stockholm", (2025, 10, 26), (2025, 10, 28))
    index = frame.index.repeat(2)
    series = pd.Series(np.random.default_rng(2).normal(size=len(index)), index=index)
    for resolution, cols in COLUMNS.items():
        for agg in AGGREGATIONS.values():
            pd.testing.assert_series_equal(
                fast.group_by(series, resolution, agg), literal.group_by(frame, series, cols, agg)
            )
    c = _engine.HighestCondition(n=2, resolution=R.HOURLY)
    np.testing.assert_array_equal(
        fast.build_condition_mask(series, c), literal.top_n_mask(frame, series, COLUMNS[R.HOURLY], 2, True)
    )


@pytest.mark.parametrize(
    "make",
    [
        lambda n: pd.array(np.arange(n, dtype=float), dtype="Float64"),
        lambda n: pd.array([None] + list(range(n - 1)), dtype="Int64"),
        lambda n: pd.Categorical(np.arange(n) % 3),
        lambda n: pd.array([str(i) for i in range(n)], dtype="string"),
    ],
    ids=["Float64", "Int64", "category", "string"],
)
def test_group_by_keeps_extension_dtypes(make):
    tl, frame = literal_timeline("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28))
    fast = build("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28))
    series = pd.Series(make(len(frame)), index=frame.index)
    for resolution, cols in COLUMNS.items():
        for agg in [lambda g: g.first(), lambda g: g.count()]:
            pd.testing.assert_series_equal(
                fast.group_by(series, resolution, agg), literal.group_by(frame, series, cols, agg)
            )
        with pytest.raises(Exception) as expected:
            literal.group_by(frame, series.astype("category"), cols, lambda g: g.sum())
        with pytest.raises(type(expected.value)):
            fast.group_by(series.astype("category"), resolution, lambda g: g.sum())


def test_series_subclasses_take_the_literal_path():
    class Negated(pd.Series):
        def to_frame(self, name=None):
            return -pd.Series.to_frame(self, name)

    tl, frame = literal_timeline("Europe/Stockholm", (2025, 1, 1), (2025, 1, 3))
    fast = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 3))
    series = Negated(np.arange(len(frame), dtype=float), index=frame.index)
    cols = COLUMNS[R.DAILY]
    pd.testing.assert_series_equal(
        fast.group_by(series, R.DAILY, lambda g: g.max()),
        literal.group_by(frame, series, cols, lambda g: g.max()),
    )
    np.testing.assert_array_equal(
        fast.build_condition_mask(series, _engine.HighestCondition(n=2, resolution=R.DAILY)),
        literal.top_n_mask(frame, series, cols, 2, True),
    )

import datetime as dt
import random
import sys
import threading

import numpy as np
import pandas as pd
import pytest
from reference import timeline as literal
from timeline_helpers import UTC, R, build, literal_timeline

from zedozevaza.bindings import _engine

COLUMNS = _engine._RESOLUTION_ACCESSORS


def test_resolution_accessors_table():
    assert COLUMNS == {
        R.QUARTER_HOURLY: ["year", "month", "day", "hour", "minute", "utc_offset"],
        R.HOURLY: ["year", "month", "day", "hour", "utc_offset"],
        R.DAILY: ["year", "month", "day"],
        R.WEEKLY: ["iso_year", "week"],
        R.MONTHLY: ["year", "month"],
        R.YEARLY: ["year"],
    }
    assert list(COLUMNS) == list(R)


@pytest.mark.parametrize(
    "zone_name,start,end,counts",
    [
        (
            "Europe/Stockholm",
            (2025, 1, 1),
            (2025, 1, 2),
            {R.QUARTER_HOURLY: 96, R.HOURLY: 24, R.DAILY: 1, R.YEARLY: 1},
        ),
        (
            "Europe/Stockholm",
            (2025, 10, 26),
            (2025, 10, 27),
            {R.QUARTER_HOURLY: 100, R.HOURLY: 25, R.DAILY: 1},
        ),
        ("Europe/Stockholm", (2025, 3, 30), (2025, 3, 31), {R.QUARTER_HOURLY: 92, R.HOURLY: 23, R.DAILY: 1}),
        ("Europe/Stockholm", (2026, 12, 28), (2027, 1, 5), {R.WEEKLY: 2, R.YEARLY: 2, R.MONTHLY: 2}),
        ("Europe/Stockholm", (2025, 6, 1), (2025, 6, 1), {r: 0 for r in R}),
    ],
)
def test_period_counts(zone_name, start, end, counts):
    tl = build(zone_name, start, end)
    for resolution, count in counts.items():
        assert len(tl.get_as(resolution)) == count


def test_repeated_hour_is_two_periods():
    tl = build("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    hourly = tl.get_as(R.HOURLY)
    assert [str(t) for t in hourly[2:4]] == ["2025-10-26 02:00:00+02:00", "2025-10-26 02:00:00+01:00"]
    assert not any(
        h == 2 for h in build("Europe/Stockholm", (2025, 3, 30), (2025, 3, 31)).get_as(R.HOURLY).hour
    )


def test_weekly_periods_are_iso_weeks():
    weeks = build("Europe/Stockholm", (2026, 12, 28), (2027, 1, 5)).get_as(R.WEEKLY)
    assert [str(t.date()) for t in weeks] == ["2026-12-28", "2027-01-04"]


def test_period_start_cut_by_window():
    tl = build("Europe/Stockholm", (2025, 6, 1, 10), (2025, 6, 3))
    assert [str(t) for t in tl.get_as(R.DAILY)] == ["2025-06-01 10:00:00+02:00", "2025-06-02 00:00:00+02:00"]


@pytest.mark.parametrize("zone_name", ["Europe/Stockholm", "Europe/Oslo", "UTC-05:30", "Australia/Lord_Howe"])
def test_period_starts_equal_literal(zone_name):
    rng = random.Random(zone_name)
    for _ in range(8):
        start = (
            rng.randrange(2020, 2030),
            rng.randrange(1, 13),
            rng.randrange(1, 29),
            rng.randrange(24),
            rng.choice([0, 7, 15]),
        )
        days = rng.choice([1, 3, 20, 70, 400])
        end_dt = dt.datetime(*start) + dt.timedelta(days=days, minutes=rng.randrange(60))
        tl, frame = literal_timeline(zone_name, start, end_dt.timetuple()[:5])
        fast = build(zone_name, start, end_dt.timetuple()[:5])
        for resolution, cols in COLUMNS.items():
            expected = literal.period_starts(frame, cols)
            pd.testing.assert_index_equal(fast.get_as(resolution), expected, exact=True)
            pd.testing.assert_index_equal(tl.get_as(resolution), expected, exact=True)
            assert fast.get_as(resolution).freq == expected.freq


def test_get_as_is_cached_and_unknown_resolution_is_a_key_error():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    assert tl.get_as(R.HOURLY) is tl.get_as(R.HOURLY)
    assert tl.get_as("hourly") is tl.get_as(R.HOURLY)
    with pytest.raises(KeyError):
        tl.get_as("bi-hourly")
    with pytest.raises(KeyError):
        tl.align_dataset(pd.Series(dtype=float), "bi-hourly")


def test_non_integer_tables_take_the_literal_path():
    tl0, frame = literal_timeline("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    floats = frame.astype({"hour": "float64", "utc_offset": "float64"})
    tl = _engine.Timeline(floats, [])
    pd.testing.assert_index_equal(tl.get_as(R.HOURLY), literal.period_starts(floats, COLUMNS[R.HOURLY]))


def test_align_dataset():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 1, 2))
    starts = tl.get_as(R.HOURLY)
    series = pd.Series(
        [1.0, np.nan, 5.0],
        index=[starts[0].tz_convert(UTC), starts[1].tz_convert(UTC), pd.Timestamp("2024-01-01", tz=UTC)],
        name="load",
    )
    aligned = tl.align_dataset(series, R.HOURLY)
    assert aligned.name == "load"
    pd.testing.assert_index_equal(aligned.index, starts)
    assert aligned.iloc[0] == 1.0 and np.isnan(aligned.iloc[1])
    assert list(tl.align_dataset(pd.Series([2.0], index=starts[:1]), R.QUARTER_HOURLY)) == [2.0] + [0.0] * 7
    empty = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 1))
    assert empty.align_dataset(series, R.DAILY).empty


def test_align_dataset_refuses_naive_series():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    naive = pd.Series([1.0, 2.0], index=pd.date_range("2025-01-01", periods=2, freq="h"), name="spot_price")
    with pytest.raises(ValueError, match="dataset 'spot_price' has a time-zone-naive index"):
        tl.align_dataset(naive, R.HOURLY)
    # an empty series loses nothing
    assert (tl.align_dataset(naive[:0], R.HOURLY) == 0.0).all()
    # on a timeline of naive steps the stamps match
    _, frame = literal_timeline("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    naive_tl = _engine.Timeline(frame.tz_localize(None), [])
    assert list(naive_tl.align_dataset(naive, R.HOURLY)[:3]) == [1.0, 2.0, 0.0]


def test_align_dataset_with_duplicate_stamps_fails_as_pandas_does():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    stamp = tl.get_as(R.HOURLY)[0]
    with pytest.raises(ValueError, match="duplicate"):
        tl.align_dataset(pd.Series([1.0, 2.0], index=[stamp, stamp]), R.HOURLY)


def test_get_as_gives_every_thread_the_first_index_stored():
    table = _engine.Timeline.calculate_accessors(
        pd.date_range("2025-01-01", "2025-03-01", freq="15min", tz="UTC", inclusive="left"),
        _engine.timezone_from_str("Europe/Stockholm"),
    )
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(20):
            tl = _engine.Timeline(table, [])
            barrier = threading.Barrier(8)
            got = []

            def ask():
                barrier.wait()
                got.append(tl.get_as(R.HOURLY))

            threads = [threading.Thread(target=ask) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert len(got) == 8 and all(g is got[0] for g in got)
            assert tl.get_as(R.HOURLY) is got[0]
    finally:
        sys.setswitchinterval(old)


class _Steps(pd.DatetimeIndex):
    pass


@pytest.mark.parametrize(
    "reindex",
    [
        lambda index: index.rename("when"),
        lambda index: index.tz_convert(None),
        lambda index: index.as_unit("s").rename("when"),
        lambda index: _Steps(index),
    ],
    ids=["named", "naive", "seconds", "subclass"],
)
def test_period_starts_of_other_table_indexes_equal_literal(reindex):
    # The period starts keep the table index's kind: its name, zone, unit, class.
    _, frame = literal_timeline("Europe/Stockholm", (2025, 10, 25, 22), (2025, 10, 27, 3))
    frame = frame.set_axis(reindex(frame.index))
    tl = _engine.Timeline(frame, [])
    for resolution, cols in COLUMNS.items():
        expected = literal.period_starts(frame, cols)
        got = tl.get_as(resolution)
        pd.testing.assert_index_equal(got, expected, exact=True)
        assert (type(got), got.freq) == (type(expected), expected.freq)


@pytest.mark.parametrize("order", ["reversed", "shuffled", "six_years"])
def test_period_starts_of_unordered_and_long_tables_equal_literal(order):
    # Keys that return out of order, and calendar keys too wide for 64 bits
    # without dividing out their steps.
    if order == "six_years":
        tl0, frame = literal_timeline("Europe/Stockholm", (2020, 1, 1), (2026, 1, 1))
        tables = [frame, None]
    else:
        tl0, frame = literal_timeline("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28))
        rows = (
            np.arange(len(frame))[::-1]
            if order == "reversed"
            else np.random.default_rng(2).permutation(len(frame))
        )
        tables = [frame.iloc[rows]]
    for table in tables:
        tl = (
            build("Europe/Stockholm", (2020, 1, 1), (2026, 1, 1))
            if table is None
            else _engine.Timeline(table, [])
        )
        expected_table = frame if table is None else table
        for resolution, cols in COLUMNS.items():
            pd.testing.assert_index_equal(
                tl.get_as(resolution), literal.period_starts(expected_table, cols), exact=True
            )


def _fails_once(monkeypatch, cls, name, error, on):
    """cls.name raises `error` the first time it is called on `on`."""
    real = getattr(cls, name)
    failed = []

    def failing(self, *args, **kwargs):
        if self is on and not failed:
            failed.append(name)
            raise error(name)
        return real(self, *args, **kwargs)

    monkeypatch.setattr(cls, name, failing)


def _index_in_an_unknown_unit(monkeypatch, tl, frame, error):
    # The instants of an index in a unit the common reader does not know are
    # asked of its as_unit.
    monkeypatch.setattr(pd.DatetimeIndex, "unit", property(lambda index: "D"))
    _fails_once(monkeypatch, pd.DatetimeIndex, "as_unit", error, frame.index)


# How a timeline's first read of its table fails, and what it is asked then.
_FIRST_READS = {
    "the table's length": (
        lambda m, tl, frame, error: _fails_once(m, pd.DataFrame, "__len__", error, frame),
        lambda internals, tl, frame: tl.match_time_condition(_engine.MonthCondition(months=[1])),
    ),
    "a calendar column": (
        lambda m, tl, frame, error: _fails_once(m, pd.DataFrame, "__getitem__", error, frame),
        lambda internals, tl, frame: internals.period_numbers(tl, frame.index, R.DAILY),
    ),
    "the length of its own period starts": (
        lambda m, tl, frame, error: _fails_once(m, pd.DatetimeIndex, "__len__", error, tl.get_as(R.HOURLY)),
        lambda internals, tl, frame: internals.period_numbers(tl, tl.get_as(R.HOURLY), R.DAILY),
    ),
    "the instants of its steps": (
        _index_in_an_unknown_unit,
        lambda internals, tl, frame: internals.period_numbers(tl, frame.index, R.DAILY),
    ),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("fail, ask", _FIRST_READS.values(), ids=_FIRST_READS.keys())
def test_an_interrupt_while_a_timeline_reads_its_table_is_not_kept(monkeypatch, internals, fail, ask, error):
    # A failure that says nothing of the table reaches the caller; the next
    # call reads the table again and takes the fast path, which reads no row
    # by label.
    window = ("Europe/Stockholm", (2025, 1, 1), (2025, 1, 3))
    tl, frame = literal_timeline(*window)
    with monkeypatch.context() as m:
        fail(m, tl, frame, error)
        with pytest.raises(error):
            ask(internals, tl, frame)
    expected = ask(internals, *literal_timeline(*window))
    by_label = []
    loc = pd.DataFrame.loc
    with monkeypatch.context() as m:
        m.setattr(pd.DataFrame, "loc", property(lambda table: by_label.append(table) or loc.__get__(table)))
        got = ask(internals, tl, frame)
    np.testing.assert_array_equal(got, expected)
    assert not by_label

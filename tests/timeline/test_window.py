import datetime as dt
import types

import pandas as pd
import pytest
from timeline_helpers import UTC, R, local, timeline_literal, zone

from zedozevaza.bindings import _engine as E

STO = "Europe/Stockholm"


def component(tz=STO):
    # only the time zone text of a component is read
    return types.SimpleNamespace(timezone=tz)


def dataset(name, resolution):
    return E.Dataset(id=name, resolution=resolution, unit="kWh")


def series(*stamps):
    return pd.Series(1.0, index=pd.DatetimeIndex(list(stamps)))


def window(tl):
    steps = tl.get_as(R.QUARTER_HOURLY)
    return len(steps), (str(steps[0]) if len(steps) else None), (str(steps[-1]) if len(steps) else None)


def test_window_from_inputs():
    inputs = {dataset("d", R.DAILY): series(local(STO, 2025, 1, 1), local(STO, 2025, 1, 31))}
    tl = E.build_timeline([component()], inputs, [])
    assert window(tl) == (2976, "2025-01-01 00:00:00+01:00", "2025-01-31 23:45:00+01:00")


@pytest.mark.parametrize(
    "stamps,resolution,bounds,expected",
    [
        # a monthly step overlapping the window widens it to the whole month
        (
            [local(STO, 2025, 3, 1)],
            R.MONTHLY,
            ((2025, 3, 10), (2025, 3, 20)),
            (2972, "2025-03-01 00:00:00+01:00", "2025-03-31 23:45:00+02:00"),
        ),
        # end steps outside the window leave it as requested
        (
            [local(STO, 2025, 1, 1), local(STO, 2025, 12, 1)],
            R.MONTHLY,
            ((2025, 3, 10), (2025, 3, 20)),
            (960, "2025-03-10 00:00:00+01:00", "2025-03-19 23:45:00+01:00"),
        ),
        # touching ends do not overlap
        (
            [local(STO, 2025, 3, 9), local(STO, 2025, 3, 20)],
            R.DAILY,
            ((2025, 3, 10), (2025, 3, 20)),
            (960, "2025-03-10 00:00:00+01:00", "2025-03-19 23:45:00+01:00"),
        ),
        (
            [],
            R.DAILY,
            ((2025, 3, 10), (2025, 3, 20)),
            (960, "2025-03-10 00:00:00+01:00", "2025-03-19 23:45:00+01:00"),
        ),
    ],
)
def test_requested_window(stamps, resolution, bounds, expected):
    inputs = {dataset("d", resolution): series(*stamps) if stamps else pd.Series(dtype=float)}
    start, end = (local(STO, *b) for b in bounds)
    tl = E.build_timeline([component()], inputs, [], start_time=start, end_time=end)
    assert window(tl) == expected


def test_single_bound_is_ignored():
    inputs = {dataset("d", R.HOURLY): series(local(STO, 2025, 1, 1, 5))}
    tl = E.build_timeline([component()], inputs, [], start_time=local(STO, 2024, 1, 1))
    assert window(tl) == (4, "2025-01-01 05:00:00+01:00", "2025-01-01 05:45:00+01:00")
    with pytest.raises(ValueError, match="^cannot build a timeline without inputs or an explicit window$"):
        E.build_timeline([component()], {}, [], start_time=local(STO, 2024, 1, 1))


def test_variable_series_like_inputs_are_read_by_index():
    block = types.SimpleNamespace(index=pd.DatetimeIndex([local(STO, 2025, 1, 1)]))
    tl = E.build_timeline([component()], {dataset("v", R.HOURLY): block}, [])
    assert window(tl)[0] == 4


@pytest.mark.parametrize(
    "components,inputs,error,message",
    [
        (
            [component("Europe/Stockholm"), component("UTC+01:00"), component("Europe/Stockholm")],
            {},
            ValueError,
            "components span multiple timezones: ['Europe/Stockholm', 'UTC+01:00']",
        ),
        ([], {}, IndexError, None),
        ([component("Mars/Olympus")], {}, ValueError, "Invalid timezone 'Mars/Olympus'"),
        ([component()], {}, ValueError, "cannot build a timeline without inputs or an explicit window"),
    ],
)
def test_failures(components, inputs, error, message):
    with pytest.raises(error) as info:
        E.build_timeline(components, inputs, [])
    if message:
        assert str(info.value).startswith(message)


def test_naive_and_aware_stamps_do_not_compare():
    inputs = {dataset("d", R.HOURLY): series(dt.datetime(2025, 1, 1, 5))}
    with pytest.raises(TypeError):
        E.build_timeline(
            [component()], inputs, [], start_time=local(STO, 2025, 1, 1), end_time=local(STO, 2025, 1, 2)
        )


def test_naive_inputs_without_bounds():
    inputs = {dataset("d", R.HOURLY): series(dt.datetime(2025, 1, 1, 5), dt.datetime(2025, 1, 1, 6))}
    tl = E.build_timeline([component("UTC")], inputs, [])
    start = dt.datetime(2025, 1, 1, 5).astimezone(UTC)
    end = dt.datetime(2025, 1, 1, 6).astimezone(zone("UTC")) + dt.timedelta(hours=1)
    assert window(tl)[0] == int((end - start).total_seconds() // 900)


def test_short_and_empty_windows():
    tl = E.build_timeline(
        [component()], {}, [], start_time=local(STO, 2025, 1, 1), end_time=local(STO, 2025, 1, 1, 0, 10)
    )
    assert window(tl)[0] == 1
    tl = E.build_timeline(
        [component()], {}, [], start_time=local(STO, 2025, 1, 1), end_time=local(STO, 2024, 1, 1)
    )
    assert window(tl)[0] == 0


def test_holidays_reach_the_timeline():
    occ = E.HolidayOccurrence(date=dt.date(2025, 1, 1), holiday="se/nyarsdagen", timezone=STO)
    tl = E.build_timeline(
        [component()], {}, [occ], start_time=local(STO, 2025, 1, 1), end_time=local(STO, 2025, 1, 2)
    )
    assert not tl.match_time_condition(E.ExcludeHolidaysCondition(holidays=["se/nyarsdagen"])).any()


# Sub-day periods end in absolute time: across the repeated autumn hour a
# wall-clock sum would end before the step it extends and drop it.
@pytest.mark.parametrize(
    "last,resolution,last_step",
    [
        (local(STO, 2025, 10, 26, 2, 30, fold=1), R.QUARTER_HOURLY, "2025-10-26 02:30:00+01:00"),
        (local(STO, 2025, 10, 26, 2, 0, fold=0), R.HOURLY, "2025-10-26 02:45:00+02:00"),
    ],
)
def test_window_end_across_the_autumn_change(last, resolution, last_step):
    first = local(STO, 2025, 10, 26, 0)
    inputs = {dataset("d", resolution): series(first, last)}
    tl = E.build_timeline([component()], inputs, [])
    steps = tl.get_as(R.QUARTER_HOURLY)
    assert str(steps[-1]) == last_step
    # with bounds that the last step overlaps, the same end
    end = pd.Timestamp(last).tz_convert(UTC).to_pydatetime() + dt.timedelta(minutes=5)
    tl = E.build_timeline([component()], inputs, [], start_time=first, end_time=end)
    assert str(tl.get_as(R.QUARTER_HOURLY)[-1]) == last_step


def test_window_start_compares_instants_across_the_autumn_change():
    # 02:30+01:00 reads earlier than 02:40+02:00 on the wall clock, but is the
    # later instant: the requested start stays.
    start, end = local(STO, 2025, 10, 26, 2, 40, fold=0), local(STO, 2025, 10, 26, 5)
    inputs = {dataset("d", R.QUARTER_HOURLY): series(local(STO, 2025, 10, 26, 2, 30, fold=1))}
    tl = E.build_timeline([component()], inputs, [], start_time=start, end_time=end)
    assert window(tl) == (14, "2025-10-26 02:40:00+02:00", "2025-10-26 04:55:00+01:00")


class _OwnMin(pd.DatetimeIndex):
    # a subclass whose own min and max would move the window if they were read
    def min(self, *args, **kwargs):
        return pd.Timestamp("2000-01-01", tz=UTC)

    def max(self, *args, **kwargs):
        return pd.Timestamp("2000-01-01", tz=UTC)


@pytest.mark.parametrize(
    "make_index",
    [
        pd.DatetimeIndex,
        lambda stamps: pd.Index(stamps, dtype=object),
        list,
        lambda stamps: _OwnMin(pd.DatetimeIndex(stamps)),
    ],
    ids=["datetime-index", "object-index", "list", "datetime-index-subclass"],
)
def test_window_whatever_form_the_index_takes(make_index):
    stamps = [local(STO, 2025, 1, 1), local(STO, 2025, 1, 31)]
    block = types.SimpleNamespace(index=make_index(stamps))
    tl = E.build_timeline([component()], {dataset("d", R.DAILY): block}, [])
    assert window(tl) == (2976, "2025-01-01 00:00:00+01:00", "2025-01-31 23:45:00+01:00")


_JANUARY = [local(STO, 2025, 1, 31), local(STO, 2025, 1, 1), local(STO, 2025, 1, 12)]


@pytest.mark.parametrize(
    "index,first,last",
    [
        (pd.DatetimeIndex(_JANUARY), "2025-01-01 00:00:00+01:00", None),
        (pd.DatetimeIndex([*_JANUARY, pd.NaT]), "2025-01-01 00:00:00+01:00", None),
        (pd.DatetimeIndex(_JANUARY).as_unit("s"), "2025-01-01 00:00:00+01:00", None),
        (pd.DatetimeIndex(_JANUARY).as_unit("ms"), "2025-01-01 00:00:00+01:00", None),
        (pd.DatetimeIndex(_JANUARY).as_unit("ns"), "2025-01-01 00:00:00+01:00", None),
        (
            pd.DatetimeIndex(_JANUARY).tz_convert(dt.timezone(dt.timedelta(hours=1))),
            "2025-01-01 00:00:00+01:00",
            None,
        ),
        (pd.DatetimeIndex(_JANUARY).tz_convert(UTC), "2025-01-01 00:00:00+01:00", None),
        (pd.DatetimeIndex(_JANUARY).tz_convert(UTC).tz_localize(None), "2025-01-01 00:00:00+01:00", None),
        (
            pd.DatetimeIndex([d + dt.timedelta(milliseconds=500) for d in _JANUARY]),
            "2025-01-01 00:00:00.500000+01:00",
            ".500000",
        ),
    ],
    ids=[
        "unordered",
        "with-nat",
        "seconds",
        "milliseconds",
        "nanoseconds",
        "fixed-offset",
        "utc",
        "naive",
        "sub-second",
    ],
)
@pytest.mark.parametrize(
    "resolution,rows,last_step",
    [(R.DAILY, 2976, "2025-01-31 23:45:00"), (R.HOURLY, 2884, "2025-01-31 00:45:00")],
)
def test_window_from_the_earliest_and_latest_stamps(index, first, last, resolution, rows, last_step):
    # the earliest and latest stamps, whatever their order, unit or zone; NaT
    # is skipped and a fraction of a second is kept
    block = types.SimpleNamespace(index=index)
    tl = E.build_timeline([component()], {dataset("d", resolution): block}, [])
    assert window(tl) == (rows, first, last_step + (last or "") + "+01:00")


class _Recorder:
    # stands in for Timeline: hands back the bounds build_timeline asks for
    @classmethod
    def build(cls, *, tz, start_time, end_time, holidays):
        return start_time, end_time


OSLO = "Europe/Oslo"
PLUS1 = "UTC+01:00"
_FOLD = local(STO, 2025, 10, 26, 2, 30, fold=1)


def _utc(*fields):
    return dt.datetime(*fields, tzinfo=UTC)


@pytest.mark.parametrize(
    "tz_name,inputs,bounds",
    [
        # hourly UTC stamps under local bounds, both ends overlapping
        (STO, [(R.HOURLY, [_utc(2025, 1, 12, 23), _utc(2025, 1, 14, 22, 30)])], "local"),
        # the repeated autumn hour: fold 1 stamps against fold 0 bounds
        (
            STO,
            [(R.QUARTER_HOURLY, [_FOLD]), (R.HOURLY, [local(STO, 2025, 10, 26, 2, 0)])],
            (local(STO, 2025, 10, 26, 2, 40), local(STO, 2025, 10, 26, 2, 50, fold=1)),
        ),
        (STO, [(R.HOURLY, [_FOLD, local(STO, 2025, 10, 26, 1)])], None),
        # daily and weekly periods end on the local calendar across the spring change
        (STO, [(R.DAILY, [local(STO, 2025, 3, 29)]), (R.WEEKLY, [local(STO, 2025, 3, 24)])], None),
        (
            STO,
            [(R.DAILY, [local(STO, 2025, 3, 29), local(STO, 2025, 3, 30)])],
            (local(STO, 2025, 3, 29, 12), local(STO, 2025, 3, 30, 12)),
        ),
        # calendar months and years
        (STO, [(R.MONTHLY, [local(STO, 2025, 1, 31)]), (R.YEARLY, [local(STO, 2024, 2, 29)])], None),
        # a fixed offset zone, bounds in another zone and in UTC
        (
            PLUS1,
            [(R.HOURLY, [_utc(2025, 6, 1, 5), _utc(2025, 6, 2, 5)])],
            (local(OSLO, 2025, 6, 1, 7, 30), _utc(2025, 6, 2)),
        ),
        (PLUS1, [(R.QUARTER_HOURLY, [local(PLUS1, 2025, 6, 1, 0, 10)])], None),
        ("UTC", [(R.HOURLY, [local(STO, 2025, 10, 26, 2, 59, 59, 999999, fold=1)])], None),
        # microseconds in the stamps and in the bounds
        (
            STO,
            [(R.QUARTER_HOURLY, [_utc(2025, 1, 13, 0, 0, 0, 500000), _utc(2025, 1, 13, 3)])],
            (_utc(2025, 1, 13, 0, 10, 0, 1), _utc(2025, 1, 13, 3, 5)),
        ),
        # bounds that are no exact datetime, and one that is naive
        (
            STO,
            [(R.HOURLY, [_FOLD])],
            (pd.Timestamp(_FOLD) - pd.Timedelta(1, "ns"), pd.Timestamp(_FOLD) + pd.Timedelta(30, "min")),
        ),
        (STO, [(R.HOURLY, [_utc(2025, 1, 1)])], (dt.datetime(2024, 12, 31), _utc(2025, 1, 2))),
        # at the ends of datetime's range the conversion to UTC overflows
        (PLUS1, [], (local(PLUS1, 1, 1, 1, 0, 30), local(PLUS1, 1, 1, 2))),
        (
            PLUS1,
            [(R.HOURLY, [_utc(2025, 1, 1)])],
            (local(PLUS1, 1, 1, 1, 0, 30), local(PLUS1, 9999, 12, 31, 23, 30)),
        ),
    ],
    ids=[
        "hourly-local-bounds",
        "autumn-fold-bounds",
        "autumn-fold-span",
        "daily-weekly-spring",
        "daily-bounds-spring",
        "months-years",
        "fixed-offset-bounds",
        "fixed-offset-span",
        "utc-zone",
        "microseconds",
        "timestamp-bounds",
        "naive-bound",
        "year-one",
        "year-one-with-input",
    ],
)
def test_window_bounds_match_the_literal_rule(monkeypatch, tz_name, inputs, bounds):
    # the bounds handed to Timeline.build: values, zones, folds and types
    monkeypatch.setattr(E, "Timeline", _Recorder)
    tz = zone(tz_name)
    if bounds == "local":
        bounds = (local(tz_name, 2025, 1, 13), local(tz_name, 2025, 1, 15))
    start, end = bounds or (None, None)
    given = {dataset(f"d{i}", r): series(*stamps) for i, (r, stamps) in enumerate(inputs)}
    spans = [
        (
            min(stamps, key=lambda d: d.astimezone(UTC)),
            max(stamps, key=lambda d: d.astimezone(UTC)),
            r.as_relativedelta(),
        )
        for r, stamps in inputs
    ]
    try:
        expected = timeline_literal.window(tz, spans, start, end)
    except (TypeError, OverflowError) as e:
        with pytest.raises(type(e)) as info:
            E.build_timeline([component(tz_name)], given, [], start_time=start, end_time=end)
        assert str(info.value) == str(e)
        return
    got = E.build_timeline([component(tz_name)], given, [], start_time=start, end_time=end)
    assert [(type(x), repr(x)) for x in got] == [(type(x), repr(x)) for x in expected]


class _Unreadable(dt.datetime):
    # a bound whose utcoffset cannot be looked up
    error = AttributeError

    def __getattribute__(self, name):
        if name == "utcoffset":
            raise type(self).error(name)
        return super().__getattribute__(name)


@pytest.mark.parametrize("error", [AttributeError, ValueError, KeyboardInterrupt, MemoryError])
def test_whether_a_bound_has_a_utcoffset_is_asked_as_hasattr_asks(monkeypatch, error):
    # An AttributeError means it has none (the values compare as the
    # interpreter compares them); any other error reaches the caller.
    monkeypatch.setattr(E, "Timeline", _Recorder)
    tz = zone(STO)
    stamp = local(STO, 2025, 1, 1, 5)
    start, end = (
        type("Bound", (_Unreadable,), {"error": error})(2025, 1, 1, 12, tzinfo=tz),
        local(STO, 2025, 1, 2),
    )
    spans = [(stamp, stamp, R.HOURLY.as_relativedelta())]

    def built():
        return E.build_timeline(
            [component()], {dataset("d", R.HOURLY): series(stamp)}, [], start_time=start, end_time=end
        )

    if error is AttributeError:
        assert built() == timeline_literal.window(tz, spans, start, end)
        return
    for bounds in (built, lambda: timeline_literal.window(tz, spans, start, end)):
        with pytest.raises(error):
            bounds()

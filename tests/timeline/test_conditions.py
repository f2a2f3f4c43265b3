import datetime as dt
import random

import numpy as np
import pandas as pd
import pytest
from engine_internals import engine_internals
from timeline_helpers import UTC, R, build, literal_timeline

from zedozevaza.bindings import _engine

E = _engine


def tod(a, b):
    return E.TimeOfDayCondition(from_time=a, to_time=b)


def occurrence(date, holiday="se/julafton"):
    return E.HolidayOccurrence(date=date, holiday=holiday, timezone="Europe/Stockholm")


def steps_where(tl, mask):
    return tl.get_as(R.QUARTER_HOURLY)[mask]


def test_time_of_day_across_midnight_and_its_complement():
    tl = build("Europe/Stockholm", (2025, 6, 1), (2025, 6, 2))
    night = tl.match_time_condition(tod(dt.time(22), dt.time(6)))
    day = tl.match_time_condition(tod(dt.time(6), dt.time(22)))
    hours = tl.get_as(R.QUARTER_HOURLY).hour
    assert list(night) == list((hours >= 22) | (hours < 6))
    assert (night == ~day).all()
    assert not tl.match_time_condition(tod(dt.time(7, 0, 30), dt.time(7, 0, 45))).any()


def test_time_of_day_on_clock_change_days():
    autumn = build("Europe/Stockholm", (2025, 10, 26), (2025, 10, 27))
    mask = autumn.match_time_condition(tod(dt.time(2), dt.time(3)))
    assert [str(t) for t in steps_where(autumn, mask)][::4] == [
        "2025-10-26 02:00:00+02:00",
        "2025-10-26 02:00:00+01:00",
    ]
    assert mask.sum() == 8
    spring = build("Europe/Stockholm", (2025, 3, 30), (2025, 3, 31))
    assert spring.match_time_condition(tod(dt.time(2), dt.time(3))).sum() == 0


def test_exclude_holidays_by_local_date():
    holidays = [occurrence(dt.date(2025, 12, 24)), occurrence(dt.date(2025, 12, 26), "no/andre_juledag")]
    tl = E.Timeline.build(
        tz=E.timezone_from_str("Europe/Stockholm"),
        start_time=dt.datetime(2025, 12, 23, tzinfo=UTC),
        end_time=dt.datetime(2025, 12, 27, tzinfo=UTC),
        holidays=holidays,
    )
    mask = tl.match_time_condition(E.ExcludeHolidaysCondition(holidays=["se/julafton"]))
    excluded = steps_where(tl, ~mask)
    assert len(excluded) == 96
    assert excluded[0] == pd.Timestamp("2025-12-23 23:00", tz=UTC)
    assert tl.match_time_condition(E.ExcludeHolidaysCondition(holidays=["se/nyarsdagen"])).all()


class Refusing(str):
    """A listed holiday that cannot be compared."""

    def __eq__(self, other):
        raise LookupError("not comparable")

    __hash__ = str.__hash__


JULAFTON = E.Holiday("se/julafton")


@pytest.mark.parametrize(
    ("listed", "holiday", "excluded"),
    [
        ([JULAFTON], JULAFTON, True),
        ([E.Holiday("se/juldagen"), JULAFTON], JULAFTON, True),
        # Equal texts that are other objects.
        (["se/julafton"], JULAFTON, True),
        ([JULAFTON], "se/julafton", True),
        ([E.Holiday("se/juldagen")], "se/julafton", False),
        # A listed object compared before the occurrence's own member.
        ([Refusing("x"), JULAFTON], JULAFTON, LookupError),
    ],
)
def test_listed_holidays_are_found_as_the_in_operator_finds_them(listed, holiday, excluded):
    tz = E.timezone_from_str("Europe/Stockholm")
    tl = E.Timeline.build(
        tz=tz,
        start_time=dt.datetime(2025, 12, 24, tzinfo=tz),
        end_time=dt.datetime(2025, 12, 25, tzinfo=tz),
        holidays=[E.HolidayOccurrence.model_construct(date=dt.date(2025, 12, 24), holiday=holiday)],
    )
    condition = E.ExcludeHolidaysCondition.model_construct(holidays=listed)
    if excluded is LookupError:
        with pytest.raises(LookupError, match="not comparable"):
            tl.match_time_condition(condition)
        return
    mask = tl.match_time_condition(condition)
    assert (not mask.any()) if excluded else mask.all()


def test_combinations_and_dispatch():
    tl = build("Europe/Stockholm", (2025, 5, 30), (2025, 6, 3))
    steps = tl.get_as(R.QUARTER_HOURLY)
    june, evening = E.MonthCondition(months=[6]), tod(dt.time(18), dt.time(23))
    both = E.AndCondition(conditions=[june, evening])
    expected = (steps.month == 6) & (steps.hour >= 18) & (steps.hour < 23)
    assert list(tl.match_time_condition(both)) == list(expected)
    assert list(tl.match_time_condition(E.NotCondition(condition=both))) == list(~expected)
    weekend = E.DayOfWeekCondition(days=[6, 7])
    either = E.OrCondition(conditions=[weekend, june])
    assert list(tl.match_time_condition(either)) == list((steps.day_of_week >= 5) | (steps.month == 6))
    assert list(tl._match_month(june)) == list(steps.month == 6)
    assert list(tl._match_dow(weekend)) == list(steps.day_of_week >= 5)


@pytest.mark.parametrize(
    "make,name",
    [
        (lambda: type("MyMonths", (E.MonthCondition,), {})(months=[1]), "MyMonths"),
        (lambda: E.HighestCondition(n=1, resolution=R.DAILY), "HighestCondition"),
        (
            lambda: E.NotCondition.model_construct(condition=E.LowestCondition(n=1, resolution=R.DAILY)),
            "LowestCondition",
        ),
        (lambda: "month", "str"),
    ],
)
def test_unknown_time_condition_type(make, name):
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    with pytest.raises(NotImplementedError, match=f"^Unknown time condition type: {name}$"):
        tl.match_time_condition(make())
    with pytest.raises(NotImplementedError, match=f"^Unknown time condition type: {name}$"):
        tl.get_condition_mask(tl.get_as(R.HOURLY), make())


def test_get_condition_mask_follows_the_index():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    hourly = tl.get_as(R.HOURLY)
    mask = tl.get_condition_mask(hourly[::-1].tz_convert(UTC), tod(dt.time(0), dt.time(6)))
    assert list(mask) == [False] * 18 + [True] * 6
    series = pd.Series(1.0, index=hourly)
    assert list(tl.build_condition_mask(series, tod(dt.time(0), dt.time(6)))) == [True] * 6 + [False] * 18


@pytest.mark.parametrize("resolution", [R.QUARTER_HOURLY, R.HOURLY, R.DAILY, R.MONTHLY])
def test_masks_of_the_timelines_own_period_starts_equal_those_of_their_stamps(resolution):
    holidays = [occurrence(dt.date(2025, 12, 24)), occurrence(dt.date(2026, 1, 6), "se/trettondedag_jul")]
    tl = build("Europe/Stockholm", (2025, 12, 20), (2026, 2, 3), holidays)
    own = tl.get_as(resolution)
    stamps = pd.DatetimeIndex(list(own))
    condition = E.AndCondition(
        conditions=[
            E.DayOfWeekCondition(days=[1, 3, 6]),
            E.ExcludeHolidaysCondition(holidays=["se/julafton", "se/trettondedag_jul"]),
        ]
    )
    assert list(tl.get_condition_mask(own, condition)) == list(tl.get_condition_mask(stamps, condition))
    values = pd.Series(np.arange(len(own), dtype=float) % 7, index=own)
    top = E.HighestCondition(n=2, resolution=R.MONTHLY)
    assert list(tl.build_condition_mask(values, top)) == list(
        tl.build_condition_mask(values.set_axis(stamps), top)
    )


def test_get_condition_mask_outside_the_timeline():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    foreign = pd.DatetimeIndex([pd.Timestamp("2025-01-01 00:05", tz=UTC)])
    with pytest.raises(AssertionError, match="^index must be a subset of the timeline$"):
        tl.get_condition_mask(foreign, E.MonthCondition(months=[1]))


def test_get_condition_mask_outside_the_timeline_without_assertions(python_subprocess):
    code = """
import datetime as dt, pandas as pd
from zedozevaza.bindings import _engine as E
tz = E.timezone_from_str("UTC")
tl = E.Timeline.build(tz=tz, start_time=dt.datetime(2025, 1, 1, tzinfo=tz), end_time=dt.datetime(2025, 1, 2, tzinfo=tz), holidays=[])
try:
    tl.get_condition_mask(pd.DatetimeIndex([pd.Timestamp("2025-01-01 00:05", tz=tz)]), E.MonthCondition(months=[1]))
except KeyError:
    print("KeyError")
"""
    result = python_subprocess(code, "-O")
    assert result.stdout.strip() == "KeyError", result.stderr


def random_condition(rng, depth=0):
    kind = rng.choice(["month", "dow", "tod", "holidays"] + (["and", "or", "not"] if depth < 3 else []))
    if kind == "month":
        return E.MonthCondition(months=rng.sample(range(1, 13), rng.randrange(1, 4)))
    if kind == "dow":
        return E.DayOfWeekCondition(days=rng.sample(range(1, 8), rng.randrange(1, 4)))
    if kind == "tod":
        a, b = rng.sample(range(0, 24 * 60, 15), 2)
        return tod(dt.time(a // 60, a % 60), dt.time(b // 60, b % 60))
    if kind == "holidays":
        return E.ExcludeHolidaysCondition(
            holidays=rng.sample(["se/julafton", "se/juldagen", "no/forste_juledag"], 2)
        )
    if kind == "not":
        return E.NotCondition(condition=random_condition(rng, depth + 1))
    parts = [random_condition(rng, depth + 1) for _ in range(rng.randrange(1, 4))]
    return (E.AndCondition if kind == "and" else E.OrCondition)(conditions=parts)


def literal_match(frame, holidays, c):
    """The mask as pandas computes it from the accessor columns."""
    if isinstance(c, E.MonthCondition):
        return frame["month"].isin(c.months).to_numpy()
    if isinstance(c, E.DayOfWeekCondition):
        return frame["day_of_week"].isin(c.days).to_numpy()
    if isinstance(c, E.TimeOfDayCondition):
        m = (frame["hour"] * 60 + frame["minute"]).to_numpy()
        f, t = c.from_time.hour * 60 + c.from_time.minute, c.to_time.hour * 60 + c.to_time.minute
        return (m >= f) | (m < t) if f > t else (m >= f) & (m < t)
    if isinstance(c, E.ExcludeHolidaysCondition):
        dates = {h.date for h in holidays if h.holiday in c.holidays}
        return ~frame["date"].isin(dates).to_numpy()
    if isinstance(c, E.NotCondition):
        return ~literal_match(frame, holidays, c.condition)
    masks = [literal_match(frame, holidays, p) for p in c.conditions]
    out = np.ones(len(frame), bool) if isinstance(c, E.AndCondition) else np.zeros(len(frame), bool)
    for m in masks:
        out = out & m if isinstance(c, E.AndCondition) else out | m
    return out


def test_random_condition_trees_equal_literal():
    rng = random.Random(42)
    holidays = [
        occurrence(dt.date(2025, 12, 24)),
        occurrence(dt.date(2025, 12, 25), "se/juldagen"),
        occurrence(dt.date(2025, 12, 25), "no/forste_juledag"),
    ]
    tl, frame = literal_timeline("Europe/Oslo", (2025, 10, 20), (2026, 1, 5), holidays)
    fast = build("Europe/Oslo", (2025, 10, 20), (2026, 1, 5), holidays)
    subset = frame.index[rng.sample(range(len(frame)), 500)]
    positions = frame.index.get_indexer(subset)
    for _ in range(150):
        c = random_condition(rng)
        expected = literal_match(frame, holidays, c)
        np.testing.assert_array_equal(fast.match_time_condition(c), expected)
        np.testing.assert_array_equal(tl.match_time_condition(c), expected)
        np.testing.assert_array_equal(fast.get_condition_mask(subset, c), expected[positions])


def test_non_integer_tables_evaluate_as_pandas_does():
    rng = random.Random(3)
    _, frame = literal_timeline("Europe/Oslo", (2025, 10, 25), (2025, 10, 28))
    floats = frame.astype({c: "float64" for c in ["month", "day_of_week", "hour", "minute"]})
    floats.loc[floats.index[5], "hour"] = np.nan
    tl = E.Timeline(floats, [])
    subset = floats.index[rng.sample(range(len(floats)), 50)]
    positions = floats.index.get_indexer(subset)
    for _ in range(40):
        c = random_condition(rng)
        expected = literal_match(floats, [], c)
        np.testing.assert_array_equal(tl.match_time_condition(c), expected)
        np.testing.assert_array_equal(tl.get_condition_mask(subset, c), expected[positions])
    with pytest.raises(KeyError):
        E.Timeline(frame.drop(columns="month"), []).match_time_condition(E.MonthCondition(months=[1]))


def min_condition_resolution():
    return engine_internals().min_condition_resolution


@pytest.mark.parametrize(
    "make,expected",
    [
        (
            lambda: E.AndCondition(conditions=[E.MonthCondition(months=[1]), E.DayOfWeekCondition(days=[1])]),
            R.DAILY,
        ),
        (
            lambda: E.OrCondition(conditions=[tod(dt.time(7, 30), dt.time(8)), E.MonthCondition(months=[1])]),
            R.HOURLY,
        ),
        (lambda: E.NotCondition(condition=E.ExcludeHolidaysCondition(holidays=["se/julafton"])), R.DAILY),
        (
            lambda: E.AndCondition(
                conditions=[
                    E.OrCondition(
                        conditions=[
                            E.MonthCondition(months=[1]),
                            E.NotCondition(condition=tod(dt.time(1), dt.time(2))),
                        ]
                    )
                ]
            ),
            R.HOURLY,
        ),
        (lambda: E.MonthCondition(months=[3]), R.MONTHLY),
        (
            lambda: type("Sub", (E.TimeOfDayCondition,), {})(from_time=dt.time(1), to_time=dt.time(2)),
            R.HOURLY,
        ),
    ],
)
def test_min_condition_resolution(make, expected):
    assert min_condition_resolution()(make()) is expected


@pytest.mark.parametrize(
    "make,error",
    [
        (lambda: E.AndCondition.model_construct(conditions=[]), ValueError),
        (lambda: E.HighestCondition(n=1, resolution=R.DAILY), AttributeError),
    ],
)
def test_min_condition_resolution_errors(make, error):
    with pytest.raises(error):
        min_condition_resolution()(make())


def test_subclass_overrides_are_reached():
    calls = []

    class Mine(E.Timeline):
        def _match_month(self, c):
            calls.append("month")
            return super()._match_month(c)

        def group_values(self, series, resolution):
            calls.append("group_values")
            return super().group_values(series, resolution)

        def get_as(self, resolution):
            calls.append("get_as")
            return super().get_as(resolution)

    base = build("Europe/Stockholm", (2025, 5, 31), (2025, 6, 2))
    tl = Mine.build(
        tz=E.timezone_from_str("Europe/Stockholm"),
        start_time=base.get_as(R.DAILY)[0],
        end_time=base.get_as(R.DAILY)[0] + dt.timedelta(days=2),
        holidays=[],
    )
    c = E.NotCondition(condition=E.MonthCondition(months=[6]))
    np.testing.assert_array_equal(tl.match_time_condition(c), base.match_time_condition(c))
    series = pd.Series(np.arange(192.0), index=base.get_as(R.QUARTER_HOURLY))
    pd.testing.assert_series_equal(
        tl.group_by(series, R.DAILY, lambda g: g.sum()), base.group_by(series, R.DAILY, lambda g: g.sum())
    )
    np.testing.assert_array_equal(
        tl.build_condition_mask(series, E.LowestCondition(n=2, resolution=R.DAILY)),
        base.build_condition_mask(series, E.LowestCondition(n=2, resolution=R.DAILY)),
    )
    tl.align_dataset(series, R.HOURLY)
    assert calls == ["month", "group_values", "get_as", "group_values", "get_as"]


def cyclic_not():
    c = E.NotCondition.model_construct(condition=None)
    c.__dict__["condition"] = c
    return c


@pytest.mark.parametrize("walk", ["match", "mask", "resolution"])
def test_cyclic_condition_tree_is_a_recursion_error(walk):
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    c = cyclic_not()
    with pytest.raises(RecursionError):
        if walk == "match":
            tl.match_time_condition(c)
        elif walk == "mask":
            tl.get_condition_mask(tl.get_as(R.HOURLY), c)
        else:
            min_condition_resolution()(c)


# A tree nested this deep costs about 1 MB of native stack when a subclass
# dispatches each level through its Python methods.
DEEP_TREE_ON_A_SMALL_STACK = """
import datetime as dt, threading
from zedozevaza.bindings import _engine as E

class Mine(E.Timeline):
    pass

cls = Mine if {subclass} else E.Timeline
tz = E.timezone_from_str("Europe/Stockholm")
tl = cls.build(tz=tz, start_time=dt.datetime(2025, 1, 1, tzinfo=tz), end_time=dt.datetime(2025, 1, 2, tzinfo=tz),
               holidays=[])
c = E.MonthCondition(months=[1])
for _ in range({depth}):
    c = E.NotCondition(condition=c)
out = []

def walk():
    try:
        out.append(int(tl.match_time_condition(c).sum()))
    except RecursionError:
        out.append("RecursionError")

threading.stack_size(1 << 20)
t = threading.Thread(target=walk)
t.start()
t.join()
print(out[0])
"""


@pytest.mark.parametrize(
    ("subclass", "depth", "expected"),
    [
        (True, 300, "RecursionError"),
        (True, 3000, "RecursionError"),
        (False, 3000, "RecursionError"),
        (True, 20, "96"),  # an even number of negations
        (False, 100, "96"),
    ],
)
def test_deep_condition_tree_on_a_small_thread_stack(python_subprocess, subclass, depth, expected):
    out = python_subprocess(DEEP_TREE_ON_A_SMALL_STACK.format(subclass=subclass, depth=depth))
    assert out.returncode == 0 and out.stdout.split() == [expected], out.stdout + out.stderr


class HourMinute:
    """A time of day as a condition built without validation may hold it."""

    def __init__(self, hour, minute=0):
        self.hour, self.minute = hour, minute


def exact_time_of_day_mask(hours, minutes, start, end):
    m = [h * 60 + mi for h, mi in zip(hours, minutes)]
    f, e = start.hour * 60 + start.minute, end.hour * 60 + end.minute
    return [(x >= f or x < e) if f > e else (f <= x < e) for x in m]


# hour * 60 wraps to a time of day inside the window for hours of 10 + k * 2**62.
WRAPS_TO_10 = [2**62 + 10, -(2**62) + 10, 3 * 2**62 + 10 - 2**64]


@pytest.mark.parametrize(
    ("table_hours", "start", "end", "dtype"),
    [
        # hours of a table built directly, far beyond a day
        (WRAPS_TO_10 + [2**63 - 1, -(2**63)], dt.time(6), dt.time(22), "int64"),
        (WRAPS_TO_10 + [2**63 - 1, -(2**63)], dt.time(22), dt.time(6), "int64"),
        # hours of a condition built with model_construct
        (None, HourMinute(2**62 + 6), dt.time(22), "int64"),
        (None, dt.time(6), HourMinute(-(2**62) + 6, 5), "int64"),
        (None, HourMinute(2**63 - 1, 59), HourMinute(-(2**63)), "int64"),
        # ... compared with a column pandas evaluates
        (None, HourMinute(2**62 + 6), dt.time(22), "float64"),
        (None, HourMinute(2**63 - 1, 59), HourMinute(-(2**63)), "float64"),
    ],
)
def test_time_of_day_with_huge_hours_is_exact(table_hours, start, end, dtype):
    steps = pd.date_range("2025-01-01", periods=5, freq="15min", tz=UTC)
    table = E.Timeline.calculate_accessors(steps, E.timezone_from_str("Europe/Stockholm"))
    if table_hours is not None:
        table["hour"] = np.array(table_hours, dtype=np.int64)
    expected = exact_time_of_day_mask(list(table["hour"]), list(table["minute"]), start, end)
    table["hour"] = table["hour"].astype(dtype)
    c = E.TimeOfDayCondition.model_construct(from_time=start, to_time=end)
    assert E.Timeline(table, []).match_time_condition(c).tolist() == expected


def test_time_of_day_hour_beyond_int64_is_an_overflow_error():
    tl = build("Europe/Stockholm", (2025, 1, 1), (2025, 1, 2))
    c = E.TimeOfDayCondition.model_construct(from_time=HourMinute(2**64), to_time=dt.time(6))
    with pytest.raises(OverflowError):
        tl.match_time_condition(c)

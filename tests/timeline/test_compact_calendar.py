"""Timelines that Timeline.build makes read their calendar from a compact form
(each row's local day, minute of the day and offset) and make the pandas
accessor table only when a path needs that form of it. Whatever a caller
reads must be what a timeline around the literal table gives, before and
after the table is made."""

import datetime as dt
import random
import zoneinfo

import numpy as np
import pandas as pd
import pytest
from reference import timeline as literal
from timeline_helpers import UTC, R, assert_same_reads

from zedozevaza.bindings import _engine

E = _engine
RESOLUTIONS = list(R)

# zone, start, end (UTC), chosen for what the compact form must get right.
WINDOWS = {
    "spring and autumn changes": ("Europe/Stockholm", (2025, 3, 28), (2025, 4, 2)),
    "a year": ("Europe/Stockholm", (2025, 1, 1), (2026, 1, 1)),
    "steps off the quarter hour": ("Europe/Stockholm", (2025, 6, 1, 10, 7, 13, 5), (2025, 6, 3, 1)),
    # Clocks go back over midnight: a local day returns after the next began.
    "day repeated at midnight": ("America/Santiago", (2025, 4, 4), (2025, 4, 8)),
    "midnight change": ("Asia/Beirut", (2024, 10, 25), (2024, 10, 29)),
    "half-hour change": ("Australia/Lord_Howe", (2025, 4, 4), (2025, 4, 8)),
    "day skipped": ("Pacific/Apia", (2011, 12, 28), (2012, 1, 2)),
    "offset with seconds": ("Europe/Amsterdam", (1937, 6, 28), (1937, 7, 3)),
    "ISO week 53 into week 1": ("Europe/Stockholm", (2026, 12, 25), (2027, 1, 12)),
    "fixed offset": ("UTC-05:30", (2026, 12, 25), (2027, 1, 8)),
    "one step": ("Europe/Stockholm", (2025, 6, 1, 10), (2025, 6, 1, 10, 5)),
    "no step": ("Europe/Stockholm", (2025, 6, 1), (2025, 6, 1)),
}


def zone_of(name):
    return E.timezone_from_str(name)


def occurrences(days):
    return [E.HolidayOccurrence(date=d, holiday="se/julafton", timezone="Europe/Stockholm") for d in days]


def conditions():
    """A condition of every kind, the holidays on days of the window."""
    return {
        "winter months": E.MonthCondition(months=[1, 2, 3, 11, 12]),
        "weekend": E.DayOfWeekCondition(days=[6, 7]),
        "night": E.TimeOfDayCondition(from_time=dt.time(22), to_time=dt.time(6)),
        "working hours": E.TimeOfDayCondition(from_time=dt.time(7, 30), to_time=dt.time(16, 45)),
        "not holidays": E.ExcludeHolidaysCondition(holidays=["se/julafton"]),
        "weekday evenings": E.AndCondition(
            conditions=[
                E.NotCondition(condition=E.DayOfWeekCondition(days=[6, 7])),
                E.TimeOfDayCondition(from_time=dt.time(17), to_time=dt.time(20)),
            ]
        ),
        "either": E.OrCondition(conditions=[E.MonthCondition(months=[4]), E.DayOfWeekCondition(days=[1])]),
    }


def reads(tl, internals):
    """What callers read of a timeline: period starts and numbers at every
    resolution, masks over all rows and over the hourly starts."""
    steps = tl.get_as(R.QUARTER_HOURLY)
    hourly = tl.get_as(R.HOURLY)
    out = {}
    for r in RESOLUTIONS:
        out[f"starts {r.name}"] = tl.get_as(r)
        out[f"numbers {r.name}"] = internals.period_numbers(tl, steps, r)
        out[f"hourly numbers {r.name}"] = internals.period_numbers(tl, hourly, r)
    for name, c in conditions().items():
        out[f"all rows: {name}"] = tl.match_time_condition(c)
        out[f"hourly: {name}"] = tl.get_condition_mask(hourly, c)
    series = pd.Series(np.arange(len(steps), dtype=float), index=steps)
    out["daily sums"] = tl.group_by(series, R.DAILY, lambda g: g.sum())
    return out


def compare(zone_name, start, end, internals, holidays_every=3):
    tz = zone_of(zone_name)
    s, e = dt.datetime(*start, tzinfo=UTC), dt.datetime(*end, tzinfo=UTC)
    steps = literal.steps(s, e)
    frame = literal.accessors(steps, tz)
    days = sorted(set(frame["date"]))[::holidays_every]
    expected = reads(E.Timeline(frame, occurrences(days)), internals)
    tl = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=occurrences(days))
    assert_same_reads(reads(tl, internals), expected)
    # A path that hands out pandas' form of the rows makes the table: the one
    # the literal computation gives.
    pd.testing.assert_frame_equal(tl.group_index(tl.get_as(R.QUARTER_HOURLY), R.DAILY).obj, frame)
    assert internals.table_made(tl)
    # The reads are the same with the table made.
    assert_same_reads(reads(tl, internals), expected)


@pytest.mark.parametrize("zone_name,start,end", WINDOWS.values(), ids=WINDOWS.keys())
def test_built_timelines_read_as_the_literal_table(zone_name, start, end, internals):
    compare(zone_name, start, end, internals)


def test_randomized_zones_and_windows_read_as_the_literal_table(internals):
    rng = random.Random(20261217)
    zones = sorted(zoneinfo.available_timezones())
    for _ in range(40):
        name = rng.choice(zones)
        year = rng.randrange(1900, 2037)
        start = (year, rng.randrange(1, 13), rng.randrange(1, 29), rng.randrange(24), rng.choice([0, 15, 7]))
        days = rng.choice([0, 1, 3, 12, 40])
        end_dt = dt.datetime(*start) + dt.timedelta(days=days, minutes=rng.randrange(0, 24 * 60))
        end = end_dt.timetuple()[:5]
        compare(name, start, end, internals, holidays_every=rng.choice([1, 2, 5]))


def test_the_pipelines_paths_make_no_table(internals):
    tz = zone_of("Europe/Stockholm")
    s, e = dt.datetime(2025, 1, 1, tzinfo=tz), dt.datetime(2025, 3, 1, tzinfo=tz)
    tl = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=occurrences([dt.date(2025, 1, 6)]))
    reads(tl, internals)
    assert not internals.table_made(tl)


@pytest.mark.parametrize(
    "tz",
    [
        # Fixed offsets with a fraction of a second, which pandas drops: the
        # literal table, held from the start.
        dt.timezone(dt.timedelta(hours=1, microseconds=5)),
        dt.timezone(dt.timedelta(seconds=-3601, milliseconds=250)),
    ],
    ids=["microseconds", "milliseconds"],
)
def test_timelines_outside_the_compact_form_hold_their_table(tz, internals):
    s, e = dt.datetime(2025, 3, 28, tzinfo=UTC), dt.datetime(2025, 4, 2, tzinfo=UTC)
    steps = literal.steps(s, e)
    frame = literal.accessors(steps, tz)
    tl = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
    assert internals.table_made(tl)
    assert_same_reads(reads(tl, internals), reads(E.Timeline(frame, []), internals))


def test_the_steps_timelines_share_are_read_only(internals):
    """Steps made by pandas' internal constructors are shared and read-only;
    those of its public ones stay each timeline's own (writing into them
    reaching no other timeline is a test of the shared calendar)."""
    tz = zone_of("Europe/Stockholm")
    s, e = dt.datetime(2025, 3, 28, tzinfo=tz), dt.datetime(2025, 4, 2, tzinfo=tz)
    forms = internals.pandas_forms()
    shared = forms["steps_freq_on_array"] or forms["steps_freq_on_index"]
    first = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
    second = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
    for tl in (first, second):
        assert tl.get_as(R.QUARTER_HOURLY).asi8.flags.writeable == (not shared)
    if shared:
        with pytest.raises(ValueError, match="read-only"):
            first.get_as(R.QUARTER_HOURLY).asi8[0] = 0


def test_build_calls_a_constructor_set_on_the_class(internals):
    """A built timeline of a compact calendar is made without calling the
    class; one whose __init__ was replaced gets the call, as before."""
    tz = zone_of("Europe/Stockholm")
    s, e = dt.datetime(2025, 3, 28, tzinfo=tz), dt.datetime(2025, 3, 29, tzinfo=tz)
    calls = []

    def init(self, *args):
        calls.append(len(args))

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(E.Timeline, "__init__", init, raising=False)
        tl = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
    assert calls == [2] and internals.table_made(tl)
    # Once it is gone, timelines are built from the compact calendar again.
    tl = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
    assert calls == [2] and not internals.table_made(tl)

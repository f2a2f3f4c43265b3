"""A window that starts inside a period (from 10:30 it cuts the hour from
10:00, from a Wednesday the week from Monday) has a probe of that period: a
timeline of one step at the period's own start, where time conditions read
it. The own start is checked against the earliest quarter hour in the same
local period, found with pandas' zone conversion alone; clock changes that
move a day's or an hour's start are among the cases."""

import datetime as dt

import pandas as pd
import pytest
from engine_internals import engine_internals
from reference.timeline import period_own_start
from timeline_helpers import R, local, zone

from zedozevaza.bindings import _engine as E

STOCKHOLM = "Europe/Stockholm"
LORD_HOWE = "Australia/Lord_Howe"  # 30-minute clock changes

# (zone, the window's first step as local fields, its fold)
STARTS = {
    "10:30 on a January weekday": (STOCKHOLM, (2025, 1, 8, 10, 30), 0),
    "Wednesday 1 October": (STOCKHOLM, (2025, 10, 1), 0),
    "Wednesday 1 January (ISO week from 30 December)": (STOCKHOLM, (2025, 1, 1), 0),
    "10 March": (STOCKHOLM, (2025, 3, 10), 0),
    "03:15 after the spring gap": (STOCKHOLM, (2025, 3, 30, 3, 15), 0),
    "01:45 in the 30-minute hour from 01:30": (LORD_HOWE, (2025, 4, 6, 1, 45), 1),
    "01:30, where the 30-minute hour starts": (LORD_HOWE, (2025, 4, 6, 1, 30), 1),
    "02:45 in the hour the spring change starts at 02:30": (LORD_HOWE, (2025, 10, 5, 2, 45), 0),
    "10:00 on a day that starts at 01:00": ("America/Santiago", (2024, 9, 8, 10), 0),
    "00:30 of the second copy of the repeated midnight hour": ("America/Havana", (2024, 11, 3, 0, 30), 1),
}


def window_from(zone_name, fields, fold, cls=E.Timeline, holidays=()):
    start = local(zone_name, *fields, fold=fold)
    return cls.build(
        tz=zone(zone_name), start_time=start, end_time=start + dt.timedelta(days=2), holidays=list(holidays)
    )


@pytest.mark.parametrize("resolution", list(R))
@pytest.mark.parametrize("start", STARTS)
def test_the_probe_stands_at_the_cut_period_s_own_start(start, resolution):
    tl = window_from(*STARTS[start])
    first = tl.get_as(R.QUARTER_HOURLY)[0]
    own = period_own_start(first, resolution.value)
    probe = engine_internals().cut_period_probe(tl, resolution)
    if own == first:
        assert probe is None
    else:
        steps = probe.get_as(R.QUARTER_HOURLY)
        assert list(steps) == [own]
        assert str(steps.tz) == str(first.tz)


def test_a_timeline_of_a_literal_table_and_a_subclass_find_the_same_start():
    class Mine(E.Timeline):
        pass

    zone_name, fields, fold = STARTS["10:30 on a January weekday"]
    built = window_from(zone_name, fields, fold)
    table = E.Timeline.calculate_accessors(built.get_as(R.QUARTER_HOURLY).tz_convert("UTC"), zone(zone_name))
    for tl in (E.Timeline(table, []), window_from(zone_name, fields, fold, cls=Mine)):
        probe = engine_internals().cut_period_probe(tl, R.HOURLY)
        assert type(probe) is type(tl)
        assert list(probe.get_as(R.QUARTER_HOURLY)) == [pd.Timestamp("2025-01-08 10:00", tz=zone_name)]


def test_the_probe_reads_the_timeline_s_holidays():
    """Easter Monday starts the week that a window from Tuesday cuts."""
    easter_monday = E.HolidayOccurrence(date="2025-04-21", holiday="se/annandag_pask", timezone=STOCKHOLM)
    tl = window_from(STOCKHOLM, (2025, 4, 22), 0, holidays=[easter_monday])
    probe = engine_internals().cut_period_probe(tl, R.WEEKLY)
    condition = E.ExcludeHolidaysCondition(holidays=["se/annandag_pask"])
    assert list(probe.match_time_condition(condition)) == [False]
    assert tl.match_time_condition(condition).all()

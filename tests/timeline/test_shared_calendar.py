"""Timelines built for the same steps and zone share their calendar: each must
still behave as if it had its own, whatever another one's caller does."""

import datetime as dt
import gc
import pathlib
import threading
import zoneinfo

import numpy as np
import pandas as pd
import pytest
from reference import timeline as literal
from timeline_helpers import R, assert_same_reads, build, literal_timeline, zone

from zedozevaza.bindings import _engine

E = _engine
STOCKHOLM = "Europe/Stockholm"
# Across the spring clock change, so that the zone shows in every read.
START, END = (2025, 3, 28), (2025, 4, 2)


def occurrence(date, holiday="se/julafton"):
    return E.HolidayOccurrence(date=date, holiday=holiday, timezone=STOCKHOLM)


def reads(tl):
    """What a caller reads of a timeline: period starts, a grouping, masks."""
    steps = tl.get_as(R.QUARTER_HOURLY)
    series = pd.Series(np.arange(len(steps), dtype=float), index=steps)
    return {
        "steps": steps,
        "hourly": tl.get_as(R.HOURLY),
        "daily": tl.get_as(R.DAILY),
        "daily sums": tl.group_by(series, R.DAILY, lambda g: g.sum()),
        # The rows of the whole calendar, as a grouping hands them out.
        "table": tl.group_index(steps, R.DAILY).obj,
        "evenings": tl.match_time_condition(E.TimeOfDayCondition(from_time=dt.time(18), to_time=dt.time(22))),
        "weekdays": tl.match_time_condition(E.DayOfWeekCondition(days=[1, 2, 3, 4, 5])),
        "not holidays": tl.match_time_condition(E.ExcludeHolidaysCondition(holidays=["se/julafton"])),
    }


def expected_reads(zone_name, start=START, end=END, holidays=()):
    """The reads of a timeline around the literal table (no calendar shared)."""
    tl, _ = literal_timeline(zone_name, start, end, holidays)
    return reads(tl)


def test_a_caller_writing_into_one_timelines_results_does_not_reach_another():
    expected = expected_reads(STOCKHOLM)
    first = build(STOCKHOLM, START, END)
    second = build(STOCKHOLM, START, END)
    got = reads(first)
    # Everything the first timeline handed out, written over where it can be.
    got["steps"].name = "mine"
    got["daily"].name = "mine"
    for index in (got["steps"], got["hourly"], got["daily"]):
        values = index.asi8
        if values.flags.writeable:
            values[:] = 0
    for name in ("evenings", "weekdays", "not holidays"):
        got[name][:] = ~got[name]
    grouped = first.group_index(first.get_as(R.QUARTER_HOURLY), R.DAILY)
    if grouped.obj["hour"].to_numpy().flags.writeable:
        grouped.obj["hour"].to_numpy()[:] = -1
    assert_same_reads(reads(second), expected)
    assert_same_reads(reads(build(STOCKHOLM, START, END)), expected)


def test_one_timeline_outlives_another_of_the_same_window():
    expected = expected_reads(STOCKHOLM)
    first = build(STOCKHOLM, START, END)
    second = build(STOCKHOLM, START, END)
    reads(first)  # the shared data derived through the first
    del first
    gc.collect()
    assert_same_reads(reads(second), expected)


def from_file(name, key):
    """A zone object holding `name`'s rules under another key."""
    for root in zoneinfo.TZPATH:
        path = pathlib.Path(root, name)
        if path.is_file():
            with path.open("rb") as f:
                return zoneinfo.ZoneInfo.from_file(f, key=key)
    pytest.skip(f"no zone file for {name}")


def fixed(hours, name):
    return dt.timezone(dt.timedelta(hours=hours), name)


# (what is built first, what is built next over the same instants). Zones
# are told apart by what they are, never by their names or their equality.
ZONE_CASES = {
    "other zone": (lambda: zone(STOCKHOLM), lambda: zone("Europe/Helsinki")),
    "same key, other rules": (lambda: zone(STOCKHOLM), lambda: from_file("Europe/Helsinki", STOCKHOLM)),
    "uncached zone object": (lambda: zone(STOCKHOLM), lambda: zoneinfo.ZoneInfo.no_cache(STOCKHOLM)),
    "equal fixed offsets": (lambda: fixed(1, "A"), lambda: fixed(1, "B")),
    "other fixed offset": (lambda: fixed(1, "A"), lambda: fixed(2, "A")),
}


@pytest.mark.parametrize(("first_zone", "second_zone"), ZONE_CASES.values(), ids=ZONE_CASES.keys())
def test_timelines_of_other_zones_get_their_own_calendar(first_zone, second_zone):
    a, b = first_zone(), second_zone()
    start, end = dt.datetime(*START, tzinfo=dt.UTC), dt.datetime(*END, tzinfo=dt.UTC)
    reads(E.Timeline.build(tz=a, start_time=start, end_time=end, holidays=[]))
    got = reads(E.Timeline.build(tz=b, start_time=start, end_time=end, holidays=[]))
    assert_same_reads(got, reads(E.Timeline(literal.accessors(literal.steps(start, end), b), [])))
    assert got["daily"].tz is b


@pytest.mark.parametrize(
    "holidays",
    [
        [],
        [occurrence(dt.date(2025, 3, 31))],
        [occurrence(dt.date(2025, 4, 1)), occurrence(dt.date(2025, 3, 29))],
    ],
    ids=["none", "one", "two"],
)
def test_each_timeline_keeps_its_own_holidays(holidays):
    build(STOCKHOLM, START, END, [occurrence(dt.date(2025, 3, 30))]).match_time_condition(
        E.ExcludeHolidaysCondition(holidays=["se/julafton"])
    )
    assert_same_reads(
        reads(build(STOCKHOLM, START, END, holidays)), expected_reads(STOCKHOLM, holidays=holidays)
    )


@pytest.mark.parametrize(
    "bounds",
    [
        [dt.datetime(*f, tzinfo=zone(STOCKHOLM)) for f in (START, END)],
        # One step at the epoch: the same integer in every resolution.
        [dt.datetime(1970, 1, 1, tzinfo=dt.UTC), dt.datetime(1970, 1, 1, 0, 15, tzinfo=dt.UTC)],
    ],
    ids=["days", "one step at the epoch"],
)
def test_same_instants_in_another_resolution_keep_their_resolution(bounds):
    tz = zone(STOCKHOLM)
    for unit in ("s", "ns", "s", "ms"):
        start, end = (pd.Timestamp(b).as_unit(unit) for b in bounds)
        got = reads(E.Timeline.build(tz=tz, start_time=start, end_time=end, holidays=[]))
        assert_same_reads(got, reads(E.Timeline(literal.accessors(literal.steps(start, end), tz), [])))


def test_windows_beyond_what_is_kept_are_still_right():
    # More windows, and more rows, than are kept after use; then the first again.
    windows = [((2025, 1, d), (2025, 1, d + 1)) for d in range(1, 25)] + [((2024, 1, 1), (2026, 2, 1))]
    for start, end in windows + windows[:2]:
        got = build(STOCKHOLM, start, end).get_as(R.DAILY)
        tl, _ = literal_timeline(STOCKHOLM, start, end)
        pd.testing.assert_index_equal(got, tl.get_as(R.DAILY), exact=True)


def test_threads_building_and_reading_the_same_windows():
    windows = [
        (STOCKHOLM, START, END),
        ("Europe/Helsinki", START, END),
        (STOCKHOLM, (2025, 10, 24), (2025, 10, 29)),
    ]
    expected = [expected_reads(*w) for w in windows]
    failures = []
    barrier = threading.Barrier(4)

    def work(seed):
        barrier.wait()
        try:
            for k in range(12):
                i = (seed + k) % len(windows)
                assert_same_reads(reads(build(*windows[i])), expected[i])
        except Exception as exc:  # reported by the main thread
            failures.append(exc)

    threads = [threading.Thread(target=work, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures

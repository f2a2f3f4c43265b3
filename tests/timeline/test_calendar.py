import datetime as dt
import random
import zoneinfo

import dateutil.tz
import numpy as np
import pandas as pd
import pytest
from engine_internals import INTERNALS, PROBE_FAILURES
from reference import timeline as literal
from timeline_helpers import UTC, R, build, zone

from zedozevaza.bindings import _engine

Timeline = _engine.Timeline

WINDOWS = [
    # zone, local start, local end
    ("Europe/Stockholm", (2025, 3, 29), (2025, 4, 1)),
    ("Europe/Stockholm", (2025, 10, 25), (2025, 10, 28)),
    ("Europe/Oslo", (2025, 3, 30, 1, 30), (2025, 3, 30, 4)),
    ("Europe/Oslo", (2025, 10, 26), (2025, 11, 9)),
    ("Europe/Stockholm", (2025, 1, 1), (2026, 1, 1)),
    ("Europe/Stockholm", (2025, 6, 1, 10, 7), (2025, 6, 2, 3, 1)),
    ("Europe/Stockholm", (2025, 6, 1, 10, 7, 13, 5), (2025, 6, 1, 10, 9)),
    ("Europe/Stockholm", (2025, 6, 1), (2025, 6, 1)),
    ("Europe/Stockholm", (2025, 6, 2), (2025, 6, 1)),
    ("UTC+01:00", (2024, 12, 20), (2025, 1, 10)),
    ("UTC-05:30", (2026, 12, 25), (2027, 1, 8)),
    ("Australia/Lord_Howe", (2025, 4, 5), (2025, 4, 7)),
    ("Pacific/Chatham", (2025, 9, 27), (2025, 9, 29)),
    ("Pacific/Apia", (2011, 12, 28), (2012, 1, 2)),
    ("Antarctica/Troll", (2025, 3, 29), (2025, 3, 31)),
    ("Africa/Casablanca", (2025, 2, 20), (2025, 4, 10)),
    ("America/St_Johns", (2025, 11, 1), (2025, 11, 4)),
    ("Europe/Dublin", (1971, 10, 30), (1971, 11, 2)),
    ("Asia/Kathmandu", (1985, 12, 31), (1986, 1, 2)),
]


def literal_build(zone_name, start, end):
    tz = zone(zone_name)
    return literal.accessors(literal.steps(start, end), tz)


@pytest.mark.parametrize("zone_name,start,end", WINDOWS)
def test_build_equals_literal(zone_name, start, end):
    tz = zone(zone_name)
    s, e = dt.datetime(*start, tzinfo=tz), dt.datetime(*end, tzinfo=tz)
    steps = literal.steps(s, e)
    expected = literal.accessors(steps, tz)
    pd.testing.assert_frame_equal(Timeline.calculate_accessors(steps, tz), expected)
    # build() computes the same steps itself.
    tl = Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
    pd.testing.assert_index_equal(tl.get_as(R.QUARTER_HOURLY), expected.index, exact=True)
    assert tl.get_as(R.QUARTER_HOURLY).freq == expected.index.freq


def test_randomized_windows_and_zones():
    rng = random.Random(20251026)
    zones = sorted(zoneinfo.available_timezones())
    for _ in range(300):
        name = rng.choice(zones)
        tz = zoneinfo.ZoneInfo(name)
        start_ns = rng.randrange(-2_000_000_000, 7_000_000_000) * 10**9 + rng.choice(
            [0, 0, rng.randrange(10**9)]
        )
        length = rng.choice([0, 1, 7, 100, 96 * 3, rng.randrange(96 * 40)]) * 15 * 60 * 10**9 + rng.choice(
            [0, rng.randrange(15 * 60 * 10**9)]
        )
        steps = pd.date_range(
            pd.Timestamp(start_ns, tz=UTC),
            pd.Timestamp(start_ns + length, tz=UTC),
            freq="15min",
            inclusive="left",
        )
        got = Timeline.calculate_accessors(steps, tz)
        pd.testing.assert_frame_equal(got, literal.accessors(steps, tz), obj=f"{name} from {steps[:1]}")


@pytest.mark.parametrize(
    "make_steps,tz",
    [
        # non-UTC input index, non-nanosecond unit, foreign tzinfo kinds
        (lambda s: s.tz_convert("Europe/Paris"), zoneinfo.ZoneInfo("Europe/Stockholm")),
        (lambda s: s.as_unit("us"), zoneinfo.ZoneInfo("Europe/Stockholm")),
        (lambda s: s, dateutil.tz.tzoffset(None, 3600)),
        (lambda s: s, dateutil.tz.tzlocal()),
        (lambda s: s, zoneinfo.ZoneInfo("UTC")),
        # A fixed offset with a fraction of a second, which pandas drops.
        (lambda s: s, dt.timezone(dt.timedelta(hours=1, microseconds=5))),
    ],
)
def test_non_canonical_inputs_take_the_literal_path(make_steps, tz):
    steps = make_steps(
        literal.steps(dt.datetime(2025, 10, 25, tzinfo=UTC), dt.datetime(2025, 10, 27, tzinfo=UTC))
    )
    pd.testing.assert_frame_equal(Timeline.calculate_accessors(steps, tz), literal.accessors(steps, tz))


OFFSET_PATHS = {
    "fast": lambda steps: steps,
    "literal": lambda steps: steps[::-1],  # unordered steps take the literal computation
}


@pytest.mark.parametrize("path", OFFSET_PATHS)
@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
@pytest.mark.parametrize(
    "zone_name", ["Europe/Stockholm", "Australia/Lord_Howe", "Asia/Kathmandu", "UTC-05:30"]
)
def test_utc_offset_is_in_nanoseconds_whatever_the_steps_unit(zone_name, unit, path, internals):
    tz = zone(zone_name)
    # Over the spring clock changes of Stockholm and Lord Howe.
    window = dt.datetime(2025, 3, 29, tzinfo=UTC), dt.datetime(2025, 4, 7, tzinfo=UTC)
    ns_steps = OFFSET_PATHS[path](literal.steps(*window).as_unit("ns"))
    steps = ns_steps.as_unit(unit)
    expected = [
        d.astimezone(tz).utcoffset() // dt.timedelta(microseconds=1) * 1000 for d in ns_steps.to_pydatetime()
    ]
    table = Timeline.calculate_accessors(steps, tz)
    np.testing.assert_array_equal(
        table["utc_offset"].to_numpy(), np.array(expected, dtype="int64"), strict=True
    )
    pd.testing.assert_frame_equal(table, literal.accessors(steps, tz))
    # The column tells apart the periods of the nanosecond table.
    tl, tl_ns = Timeline(table, []), Timeline(Timeline.calculate_accessors(ns_steps, tz), [])
    for r in R:
        got, want = tl.get_as(r), tl_ns.get_as(r)
        pd.testing.assert_index_equal(got, want.as_unit(unit))
        np.testing.assert_array_equal(
            internals.period_numbers(tl, got, r), internals.period_numbers(tl_ns, want, r), strict=True
        )


@pytest.mark.parametrize("unit", ["s", "ms", "us", "ns"])
def test_built_timelines_have_offsets_in_nanoseconds(unit, internals):
    tz = zone("Europe/Stockholm")
    # Local midnight to 05:00 over the autumn change: 02:00 occurs twice.
    start, end = (pd.Timestamp(t, tz=UTC).as_unit(unit) for t in ("2025-10-25 22:00", "2025-10-26 04:00"))
    tl = Timeline.build(tz=tz, start_time=start, end_time=end, holidays=[])
    steps = tl.get_as(R.QUARTER_HOURLY)
    hourly = internals.period_numbers(tl, steps, R.HOURLY)  # from the compact calendar
    assert len(tl.get_as(R.HOURLY)) == hourly.max() + 1 == 6
    table = tl.group_index(steps, R.DAILY).obj
    assert list(table["utc_offset"].unique()) == [7_200_000_000_000, 3_600_000_000_000]
    np.testing.assert_array_equal(internals.period_numbers(Timeline(table, []), steps, R.HOURLY), hourly)


def test_naive_steps_fail_as_pandas_does():
    naive = pd.date_range("2025-01-01", periods=4, freq="15min")
    with pytest.raises(TypeError, match="tz-naive"):
        Timeline.calculate_accessors(naive, zoneinfo.ZoneInfo("Europe/Stockholm"))


def test_accessor_table_does_not_share_the_callers_index():
    steps = literal.steps(dt.datetime(2025, 1, 1, tzinfo=UTC), dt.datetime(2025, 1, 2, tzinfo=UTC))
    before = steps.copy()
    table = Timeline.calculate_accessors(steps, zoneinfo.ZoneInfo("Europe/Stockholm"))
    table.loc[table.index[0], "utc"] = pd.Timestamp("2000-01-01", tz=UTC)
    pd.testing.assert_index_equal(steps, before)


@pytest.mark.parametrize(
    "start,end,count,minutes",
    [
        ((2025, 6, 1, 10, 7), (2025, 6, 1, 11, 7), 4, [7, 22, 37, 52]),
        ((2025, 6, 1, 10, 0), (2025, 6, 1, 10, 10), 1, [0]),
        ((2025, 6, 1, 10, 0), (2025, 6, 1, 10, 0), 0, []),
        ((2025, 6, 1, 10, 0), (2025, 6, 1, 9, 0), 0, []),
        ((2025, 6, 1, 10, 0), (2025, 6, 1, 10, 15, 0, 1), 2, [0, 15]),
    ],
)
def test_step_count(start, end, count, minutes):
    tl = build("Europe/Stockholm", start, end)
    steps = tl.get_as(R.QUARTER_HOURLY)
    assert len(steps) == count
    assert list(steps.minute) == minutes


def test_constructor_and_class_shape():
    frame = literal_build(
        "Europe/Stockholm", dt.datetime(2025, 1, 1, tzinfo=UTC), dt.datetime(2025, 1, 2, tzinfo=UTC)
    )
    tl = Timeline(frame, [])
    assert Timeline(_accessors=frame, holidays=[]).get_as(R.DAILY).equals(tl.get_as(R.DAILY))
    for args, kwargs in [((frame,), {}), ((frame, [], 1), {}), ((), {"_accessors": frame, "holiday": []})]:
        with pytest.raises(TypeError):
            Timeline(*args, **kwargs)
    with pytest.raises(AttributeError):
        tl.anything = 1
    assert Timeline.__bases__ == (object,)
    with pytest.raises(TypeError):
        Timeline.build(tz=UTC, start_time=dt.datetime(2025, 1, 1, tzinfo=UTC), holidays=[])


def test_build_on_subclass_uses_its_calculate_accessors():
    calls = []

    class Mine(Timeline):
        @staticmethod
        def calculate_accessors(timeseries, local_tz):
            calls.append(len(timeseries))
            return Timeline.calculate_accessors(timeseries, local_tz)

    tl = Mine.build(
        tz=UTC,
        start_time=dt.datetime(2025, 1, 1, tzinfo=UTC),
        end_time=dt.datetime(2025, 1, 1, 1, tzinfo=UTC),
        holidays=[],
    )
    assert type(tl) is Mine and calls == [4]


def test_naive_bounds_read_as_host_local_time():
    start, end = dt.datetime(2025, 1, 1), dt.datetime(2025, 1, 1, 2)
    tl = Timeline.build(tz=UTC, start_time=start, end_time=end, holidays=[])
    expected = literal.steps(start, end)
    pd.testing.assert_index_equal(tl.get_as(R.QUARTER_HOURLY), expected.tz_convert(UTC))


def test_holidays_are_kept_unchanged():
    holidays = object()
    tl = Timeline(
        literal_build("UTC", dt.datetime(2025, 1, 1, tzinfo=UTC), dt.datetime(2025, 1, 1, tzinfo=UTC)),
        holidays,
    )
    assert tl.get_as(R.DAILY).empty


def test_internal_pandas_forms_are_found(internals, pytestconfig):
    if pytestconfig.getoption("--public-pandas"):
        pytest.skip("public constructors forced")
    forms = internals.pandas_forms()
    # Each line of pandas offers one form of the step index, and the blocks.
    assert forms["frame_blocks"] and forms["steps_freq_on_array"] != forms["steps_freq_on_index"]


_PROBE_FAILS_ONCE = (
    INTERNALS
    + """
import pandas.core.internals as pci

real = pci.BlockManager
del pci.BlockManager


def failing(name):
    if name == "BlockManager":
        raise FAILURE("while pandas is asked")
    raise AttributeError(name)


pci.__getattr__ = failing
try:
    first = internals.pandas_forms()["frame_blocks"]
except BaseException as e:
    first = type(e).__name__
pci.BlockManager = real
del pci.__getattr__
print(first, internals.pandas_forms()["frame_blocks"])
"""
)


@pytest.mark.parametrize("failure, seen", PROBE_FAILURES.items())
def test_a_failure_while_pandas_is_asked(python_subprocess, failure, seen):
    result = python_subprocess(_PROBE_FAILS_ONCE.replace("FAILURE", failure))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == seen.split()


_SKEWED_BLOCKS = (
    INTERNALS
    + """
import datetime as dt

import pandas as pd
import pandas.core.internals.blocks as blocks

from zedozevaza.bindings import _engine

real = blocks.new_block_2d
# A constructor that builds another table: every integer column off by one.
blocks.new_block_2d = lambda values, placement: real(values + 1 if values.dtype.kind == "i" else values, placement)
tz = _engine.timezone_from_str("UTC+01:00")
steps = pd.date_range("2025-01-01", periods=8, freq="15min", tz="UTC")
table = _engine.Timeline.calculate_accessors(steps, tz)
print(internals.pandas_forms()["frame_blocks"], list(table["hour"]) == [1] * 4 + [2] * 4)
"""
)


def test_block_constructors_that_build_another_table_are_not_used(python_subprocess):
    result = python_subprocess(_SKEWED_BLOCKS)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True"]


@pytest.mark.parametrize("zone_name", ["Europe/Stockholm", "UTC+01:00"])
def test_public_constructors_build_what_the_internal_ones_build(internals, zone_name):
    tz = zone(zone_name)
    s, e = dt.datetime(2025, 3, 29, 1, 7, tzinfo=tz), dt.datetime(2025, 4, 1, tzinfo=tz)
    steps = literal.steps(s, e)

    def built():
        tl = Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
        return tl.get_as(R.QUARTER_HOURLY), Timeline.calculate_accessors(steps, tz)

    was = not any(internals.pandas_forms().values())
    internals.use_public_pandas(False)
    fast = built()
    internals.use_public_pandas(True)
    try:
        public = built()
    finally:
        internals.use_public_pandas(was)
    for index, table in (fast, public):
        pd.testing.assert_index_equal(index, steps.tz_convert(tz), exact=True)
        assert index.freq == steps.freq
        pd.testing.assert_frame_equal(table, literal.accessors(steps, tz))


def test_frame_assembly_without_pandas_block_constructors(python_subprocess):
    code = """
import datetime as dt, zoneinfo, sys
import pandas as pd
import pandas.core.internals.blocks as blocks
del blocks.new_block_2d
from reference import timeline as literal
from zedozevaza.bindings import _engine as E
tz = zoneinfo.ZoneInfo("Europe/Stockholm")
s, e = dt.datetime(2025, 10, 25, tzinfo=tz), dt.datetime(2025, 10, 28, 3, 7, tzinfo=tz)
tl = E.Timeline.build(tz=tz, start_time=s, end_time=e, holidays=[])
steps = literal.steps(s, e)
pd.testing.assert_frame_equal(E.Timeline.calculate_accessors(steps, tz), literal.accessors(steps, tz))
pd.testing.assert_index_equal(tl.get_as(E.Resolution.QUARTER_HOURLY), steps.tz_convert(tz))
assert tl.get_as(E.Resolution.QUARTER_HOURLY).freq == steps.freq
print("ok")
"""
    result = python_subprocess(code)
    assert result.stdout.strip() == "ok", result.stderr


@pytest.mark.parametrize(
    "stamps",
    [
        # sparse and irregular instants: samples follow time, not positions
        pd.date_range("2020-01-01", periods=60, freq="MS", tz=UTC),
        pd.date_range("2024-03-01", periods=400, freq="D", tz=UTC),
        pd.DatetimeIndex(
            [
                "2025-03-30 00:59",
                "2025-03-30 01:00",
                "2025-10-26 00:59:59.999999999",
                "2025-10-26 01:00",
                "2099-06-01 12:00",
            ],
            tz=UTC,
        ),
        pd.DatetimeIndex(["2025-06-01", "2025-01-01", "2025-06-01"], tz=UTC),  # unordered, repeated
        pd.DatetimeIndex([], tz=UTC),
    ],
)
def test_irregular_indexes_equal_literal(stamps):
    for name in ["Europe/Stockholm", "America/Santiago", "Australia/Lord_Howe"]:
        tz = zoneinfo.ZoneInfo(name)
        pd.testing.assert_frame_equal(Timeline.calculate_accessors(stamps, tz), literal.accessors(stamps, tz))


def test_nat_fails_as_pandas_does():
    stamps = pd.DatetimeIndex(["2025-01-01", None], tz=UTC)
    tz = zoneinfo.ZoneInfo("Europe/Stockholm")
    with pytest.raises(Exception) as expected:
        literal.accessors(stamps, tz)
    with pytest.raises(type(expected.value)):
        Timeline.calculate_accessors(stamps, tz)


def test_randomized_irregular_instants():
    rng = random.Random(7)
    zones = sorted(zoneinfo.available_timezones())
    for _ in range(100):
        tz = zoneinfo.ZoneInfo(rng.choice(zones))
        base = rng.randrange(-1_500_000_000, 6_000_000_000)
        span = rng.choice([3600, 86400 * 3, 86400 * 400, 86400 * 365 * 30])
        stamps = sorted(base * 10**9 + rng.randrange(span * 10**9) for _ in range(rng.randrange(1, 300)))
        index = pd.DatetimeIndex(np.array(stamps, dtype="M8[ns]")).tz_localize(UTC)
        pd.testing.assert_frame_equal(
            Timeline.calculate_accessors(index, tz), literal.accessors(index, tz), obj=str(tz)
        )


def test_step_count_over_the_whole_timestamp_range():
    # The span in nanoseconds is close to 2**64: the count must not wrap.
    seen = []

    class Probe(Timeline):
        @staticmethod
        def calculate_accessors(timeseries, local_tz):
            seen.append((len(timeseries), timeseries[-1]))
            return pd.DataFrame(index=timeseries[:0])

    start = dt.datetime(1677, 9, 21, 0, 12, 44, tzinfo=UTC)
    end = dt.datetime(2262, 4, 11, 23, 47, 16, tzinfo=UTC)
    Probe.build(tz=UTC, start_time=start, end_time=end, holidays=[])
    count = -((start - end) // dt.timedelta(minutes=15))
    assert seen == [(count, pd.Timestamp(start + (count - 1) * dt.timedelta(minutes=15)))]


def _build_or_fail_alike(tz, start, end):
    """The timeline and date_range's steps of a window, or (None, None) once
    the build has failed with date_range's own OutOfBoundsDatetime."""
    try:
        expected = literal.steps(start, end)
    except pd.errors.OutOfBoundsDatetime as exc:
        with pytest.raises(pd.errors.OutOfBoundsDatetime) as got:
            Timeline.build(tz=tz, start_time=start, end_time=end, holidays=[])
        assert str(got.value) == str(exc)
        return None, None
    return Timeline.build(tz=tz, start_time=start, end_time=end, holidays=[]), expected


@pytest.mark.parametrize(
    "start,end",
    [
        ((1, 1, 1), (1, 1, 2)),
        ((9999, 12, 30), (9999, 12, 31)),
        ((2025, 1, 1), (1, 1, 1)),
    ],
)
def test_bounds_far_from_today_give_what_date_range_gives(start, end):
    # Outside the nanosecond range date_range either fails (when it makes
    # nanosecond steps) or gives steps in a coarser resolution; the build
    # does the same.
    s, e = dt.datetime(*start, tzinfo=UTC), dt.datetime(*end, tzinfo=UTC)
    tl, expected = _build_or_fail_alike(UTC, s, e)
    if tl is None:
        return
    pd.testing.assert_index_equal(tl.get_as(R.QUARTER_HOURLY), expected, exact=True)
    pd.testing.assert_frame_equal(
        Timeline.calculate_accessors(expected, UTC), literal.accessors(expected, UTC)
    )


_STO = zone("Europe/Stockholm")
_FIXED = zone("UTC-05:30")


@pytest.mark.parametrize(
    "start,end",
    [
        # the repeated autumn hour, fold 1 against fold 0
        (
            dt.datetime(2025, 10, 26, 2, 20, tzinfo=_STO, fold=1),
            dt.datetime(2025, 10, 26, 2, 50, tzinfo=_STO),
        ),
        (
            dt.datetime(2025, 10, 26, 2, 7, tzinfo=_STO),
            dt.datetime(2025, 10, 26, 2, 7, 0, 1, tzinfo=_STO, fold=1),
        ),
        # bounds in zones other than the timeline's, microseconds
        (dt.datetime(2025, 6, 1, 4, 59, 59, 999999, tzinfo=_FIXED), dt.datetime(2025, 6, 2, tzinfo=UTC)),
        (dt.datetime(2025, 1, 1, tzinfo=zone("Asia/Kathmandu")), dt.datetime(2025, 1, 1, 5, tzinfo=_STO)),
        # bounds that are no exact datetime or carry another kind of zone
        (pd.Timestamp("2025-01-01 00:07:00.000000001", tz=UTC), pd.Timestamp("2025-01-01 01:00", tz=_STO)),
        (
            dt.datetime(2025, 1, 1, tzinfo=dateutil.tz.gettz("Europe/Oslo")),
            dt.datetime(2025, 1, 1, 2, tzinfo=UTC),
        ),
        # the last years the nanosecond steps hold, and years past them
        (dt.datetime(2262, 4, 11, 22, tzinfo=UTC), dt.datetime(2262, 4, 11, 23, 47, 16, 854775, tzinfo=UTC)),
        (dt.datetime(2262, 4, 11, 22, tzinfo=UTC), dt.datetime(2262, 4, 11, 23, 47, 16, 854776, tzinfo=UTC)),
        (dt.datetime(1677, 9, 21, 0, 12, 44, tzinfo=UTC), dt.datetime(1677, 9, 21, 1, tzinfo=_FIXED)),
        (dt.datetime(2, 1, 1, tzinfo=_FIXED), dt.datetime(2, 1, 1, 1, tzinfo=_FIXED)),
        (dt.datetime(9998, 12, 31, 22, tzinfo=_STO), dt.datetime(9998, 12, 31, 23, tzinfo=_STO)),
    ],
    ids=[
        "fold-start",
        "fold-end",
        "fixed-and-utc",
        "other-zones",
        "timestamps",
        "dateutil-zone",
        "ns-range-end",
        "past-ns-range-end",
        "ns-range-start",
        "year-two",
        "year-9998",
    ],
)
def test_bound_forms_give_what_date_range_gives(start, end):
    # The steps of a window however its bounds come: the zone they are read
    # in, their fold, their type, their distance from today.
    tl, expected = _build_or_fail_alike(_STO, start, end)
    if tl is None:
        return
    got = tl.get_as(R.QUARTER_HOURLY)
    pd.testing.assert_index_equal(got, expected.tz_convert(_STO), exact=True)
    assert got.freq == expected.freq


@pytest.mark.parametrize(
    "name,args",
    [
        ("get_as", (R.DAILY,)),
        ("align_dataset", (pd.Series(dtype=float), R.DAILY)),
        ("group_index", (pd.DatetimeIndex([], tz=UTC), R.DAILY)),
        ("group_values", (pd.Series(dtype=float), R.DAILY)),
        ("group_by", (pd.Series(dtype=float), R.DAILY, len)),
        ("build_condition_mask", (pd.Series(dtype=float), _engine.MonthCondition(months=[1]))),
        ("get_condition_mask", (pd.DatetimeIndex([], tz=UTC), _engine.MonthCondition(months=[1]))),
        ("match_time_condition", (_engine.MonthCondition(months=[1]),)),
        ("_match_month", (_engine.MonthCondition(months=[1]),)),
        ("_match_not", (_engine.NotCondition(condition=_engine.MonthCondition(months=[1])),)),
    ],
)
@pytest.mark.parametrize("self", [object(), None, pd.DataFrame()])
def test_methods_called_on_other_objects_are_type_errors(name, args, self):
    with pytest.raises(TypeError, match=f"^descriptor '{name}' for '.*Timeline' objects doesn't apply to a"):
        getattr(Timeline, name)(self, *args)


@pytest.mark.parametrize(
    "name", ["Europe/Stockholm", "Australia/Lord_Howe", "America/Sao_Paulo", "Europe/Moscow"]
)
def test_tables_of_a_zone_seen_before_equal_literal(name):
    # Later tables of a zone reuse the offsets earlier ones showed; windows
    # that overlap them on other grids, and instants between, stay exact.
    rng = random.Random(name)
    tz = zoneinfo.ZoneInfo(name)
    for trial in range(40):
        start_ns = rng.randrange(0, 2_000_000_000) * 10**9 + rng.randrange(15 * 60 * 10**9)
        if trial % 3 == 2:
            stamps = sorted(
                start_ns + rng.randrange(86400 * 200 * 10**9) for _ in range(rng.randrange(1, 400))
            )
            steps = pd.DatetimeIndex(np.array(stamps, dtype="M8[ns]")).tz_localize(UTC)
        else:
            length = rng.choice([96, 96 * 40, 96 * 400]) * 15 * 60 * 10**9
            steps = pd.date_range(
                pd.Timestamp(start_ns, tz=UTC),
                pd.Timestamp(start_ns + length, tz=UTC),
                freq="15min",
                inclusive="left",
            )
        for zone_object in [tz, zoneinfo.ZoneInfo.no_cache(name)] if trial == 0 else [tz]:
            pd.testing.assert_frame_equal(
                Timeline.calculate_accessors(steps, zone_object),
                literal.accessors(steps, zone_object),
                obj=f"{name} trial {trial}",
            )

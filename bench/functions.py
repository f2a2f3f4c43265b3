"""Resample, Mask, Clip and Lookup: compile at a year of 15-minute steps in
Europe/Stockholm (35136 steps in 2024) against the literal numpy/pandas form
of the same blocks (tests/pipeline/function_reference.py, run in the same
process on the same inputs). The floor is the time to allocate and write a
copy of every array of the block the compile returns: the builders are bound
by writing their output.
"""

import datetime as dt

import numpy as np
import pandas as pd
from reference import functions as ref
from timing import row

import zedozevaza.bindings._engine as e

R = e.Resolution


def year():
    tz = e.timezone_from_str("Europe/Stockholm")
    return e.Timeline.build(
        tz=tz,
        start_time=dt.datetime(2024, 1, 1, tzinfo=tz),
        end_time=dt.datetime(2025, 1, 1, tzinfo=tz),
        holidays=[],
    )


def ds(id, resolution, unit="kW"):
    return e.Dataset(id=id, resolution=resolution, unit=unit)


def block_arrays(block):
    for s in (block.output, *block.auxiliaries):
        yield from (s.cols, s.lb, s.ub, s.is_integer)
    for batch in (block.equalities, block.inequalities):
        if batch is not None:
            yield from (batch.cols, batch.rows, batch.coefs, batch.rhs)


def fill(block):
    """New arrays of the block's sizes and types, written once (copies of its own)."""
    arrays = list(block_arrays(block))
    return lambda: [a.copy() for a in arrays]


def cases(tl):
    rng = np.random.default_rng(0)
    qh = tl.get_as(R.QUARTER_HOURLY)
    hourly = tl.get_as(R.HOURLY)
    n = len(qh)
    load_lb = rng.uniform(-5, 0, n)
    load = e.VariableSeries.continuous(0, load_lb, load_lb + rng.uniform(0, 10, n), qh)
    other = e.VariableSeries.continuous(n, np.full(n, -3.0), np.full(n, 3.0), qh)
    series = pd.Series(rng.normal(size=n), index=qh)
    hourly_load = e.VariableSeries.continuous(0, np.zeros(len(hourly)), np.full(len(hourly), 40.0), hourly)
    c = 2 * n

    to_qh = e.Resample(
        input=ds("h", "hourly", "kWh"), resolution="quarter_hourly", output=ds("q", "quarter_hourly", "kWh")
    )
    daytime = e.Mask(
        input=ds("q", "quarter_hourly"),
        condition={
            "type": "and",
            "conditions": [
                {"type": "time_of_day", "from_time": "06:00", "to_time": "22:00"},
                {"type": "day_of_week", "days": [1, 2, 3, 4, 5]},
            ],
        },
        replacement=e.Level(value=0.0, unit="kW"),
        output=ds("m", "quarter_hourly"),
    )
    clip = e.Clip(
        input=ds("q", "quarter_hourly"),
        minimum=e.Level(value=0.0, unit="kW"),
        maximum=e.Level(value=4.0, unit="kW"),
        output=ds("c", "quarter_hourly"),
    )
    lookup = e.Lookup(
        tier_selector=ds("q", "quarter_hourly"),
        levels=[1.0, 2.0, 4.0],
        boundaries=[0.0, 3.0],
        unit="SEK",
        output=ds("l", "quarter_hourly", "SEK"),
    )
    narrow = e.VariableSeries.continuous(0, load_lb + 0.1, load_lb + 0.2, qh)

    return [
        (
            "Resample.compile, hourly kWh to 15 min",
            lambda: to_qh.compile(tl, c, True, input=hourly_load),
            lambda: ref.resample_compile(to_qh, tl, c, hourly_load),
        ),
        (
            "Mask.compile, weekday daytime, float",
            lambda: daytime.compile(tl, c, True, input=load, replacement=0.0),
            lambda: ref.mask_compile(daytime, tl, c, load, 0.0),
        ),
        (
            "Mask.compile, weekday daytime, variables",
            lambda: daytime.compile(tl, c, True, input=load, replacement=other),
            lambda: ref.mask_compile(daytime, tl, c, load, other),
        ),
        (
            "Clip.compile, lower, one-sided",
            lambda: clip.compile(tl, c, True, input=load, minimum=0.0),
            lambda: ref.clip_compile(c, True, load, minimum=0.0),
        ),
        (
            "Clip.compile, upper series, exact",
            lambda: clip.compile(tl, c, False, input=load, maximum=series),
            lambda: ref.clip_compile(c, False, load, maximum=series),
        ),
        (
            "Clip.compile, both, one-sided",
            lambda: clip.compile(tl, c, True, input=load, minimum=0.0, maximum=4.0),
            lambda: ref.clip_compile(c, True, load, minimum=0.0, maximum=4.0),
        ),
        (
            "Clip.compile, both, exact",
            lambda: clip.compile(tl, c, False, input=load, minimum=0.0, maximum=4.0),
            lambda: ref.clip_compile(c, False, load, minimum=0.0, maximum=4.0),
        ),
        (
            "Lookup.compile, 3 tiers, 2-3 possible per step",
            lambda: lookup.compile(tl, c, True, tier_selector=load),
            lambda: ref.lookup_compile(lookup, c, load),
        ),
        (
            "Lookup.compile, 3 tiers, mostly one possible",
            lambda: lookup.compile(tl, c, True, tier_selector=narrow),
            lambda: ref.lookup_compile(lookup, c, narrow),
        ),
    ]


def run():
    tl = year()
    size = str(len(tl.get_as(R.QUARTER_HOURLY)))
    return [row(name, size, native, literal, fill(native())) for name, native, literal in cases(tl)]


if __name__ == "__main__":
    for r in run():
        print(r)

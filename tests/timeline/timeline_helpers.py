"""Small builders shared by the timeline tests."""

import datetime as dt

import numpy as np
import pandas as pd
from reference import timeline as timeline_literal

from zedozevaza.bindings import _engine

R = _engine.Resolution
UTC = dt.UTC


def zone(name):
    return _engine.timezone_from_str(name)


def local(zone_name, *fields, fold=0):
    return dt.datetime(*fields, tzinfo=zone(zone_name), fold=fold)


def build(zone_name, start, end, holidays=()):
    """A timeline over [start, end) given as local datetime tuples."""
    tz = zone(zone_name)
    return _engine.Timeline.build(
        tz=tz,
        start_time=dt.datetime(*start, tzinfo=tz),
        end_time=dt.datetime(*end, tzinfo=tz),
        holidays=list(holidays),
    )


def literal_timeline(zone_name, start, end, holidays=()):
    """A timeline over the table that the literal pandas computation gives, and that table."""
    tz = zone(zone_name)
    steps = timeline_literal.steps(dt.datetime(*start, tzinfo=tz), dt.datetime(*end, tzinfo=tz))
    frame = timeline_literal.accessors(steps, tz)
    return _engine.Timeline(frame, list(holidays)), frame


def assert_same_reads(got, expected):
    assert got.keys() == expected.keys()
    for name, value in expected.items():
        if isinstance(value, pd.Index):
            pd.testing.assert_index_equal(got[name], value, exact=True, obj=name)
            assert got[name].freq == value.freq, name
        elif isinstance(value, pd.Series):
            pd.testing.assert_series_equal(got[name], value, obj=name)
        elif isinstance(value, pd.DataFrame):
            pd.testing.assert_frame_equal(got[name], value, obj=name)
        else:
            np.testing.assert_array_equal(got[name], value, err_msg=name)

"""Bad input fails with the same error and text on every pandas line the
library supports: the texts below are held fixed, not read from pandas."""

import datetime as dt
import zoneinfo

import highspy
import numpy as np
import pandas as pd
import pytest

import zedozevaza.bindings._engine as e

ZONE = zoneinfo.ZoneInfo("Europe/Stockholm")


@pytest.fixture(scope="module")
def tl():
    return e.Timeline.build(
        tz=ZONE,
        start_time=dt.datetime(2025, 1, 1, tzinfo=ZONE),
        end_time=dt.datetime(2025, 1, 2, tzinfo=ZONE),
        holidays=[],
    )


def naive(n):
    return pd.date_range("2025-01-01", periods=n, freq="15min")


CASES = {
    "naive index to the calendar": (
        lambda tl: e.Timeline.calculate_accessors(naive(3), ZONE),
        TypeError,
        "Cannot convert tz-naive timestamps, use tz_localize to localize",
    ),
    "naive series to align": (
        lambda tl: tl.align_dataset(
            pd.Series(np.ones(24), index=tl.get_as(e.Resolution.HOURLY).tz_localize(None)),
            e.Resolution.HOURLY,
        ),
        ValueError,
        "dataset None has a time-zone-naive index; its timestamps must be time-zone aware to be aligned "
        "to the timeline",
    ),
    "naive series to group": (
        lambda tl: tl.group_by(pd.Series(np.ones(5), index=naive(5)), e.Resolution.HOURLY, lambda g: g.sum()),
        TypeError,
        "Cannot join tz-naive with tz-aware DatetimeIndex",
    ),
    "naive and aware keys": (
        lambda tl: e.HighsAdapter(highspy.Highs()).to_series(
            {dt.datetime(2025, 1, 1): 1, dt.datetime(2025, 1, 1, 1, tzinfo=ZONE): 2}
        ),
        TypeError,
        "can't compare offset-naive and offset-aware datetimes",
    ),
    "NaN bound": (
        lambda tl: e.VariableSeries(
            np.arange(3),
            np.array([0.0, np.nan, 0.0]),
            np.ones(3),
            np.zeros(3, bool),
            tl.get_as(e.Resolution.HOURLY)[:3],
        ),
        ValueError,
        "lb and ub must be finite",
    ),
    "variables of unequal lengths": (
        lambda tl: e.VariableSeries(
            np.arange(3), np.zeros(2), np.ones(3), np.zeros(3, bool), tl.get_as(e.Resolution.HOURLY)[:3]
        ),
        ValueError,
        "arrays must have equal length",
    ),
    "rows of unequal lengths": (
        lambda tl: e.EqualitySeries(np.array([0, 1]), np.array([0]), np.array([1.0, 1.0]), np.array([0.0])),
        ValueError,
        "cols/rows/coefs must match",
    ),
}


@pytest.mark.parametrize("case", CASES)
def test_bad_input_fails_with_its_own_text(tl, case):
    call, error, text = CASES[case]
    with pytest.raises(error) as caught:
        call(tl)
    assert str(caught.value) == text

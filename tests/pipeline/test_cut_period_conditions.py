"""A period that the window's start cuts is labelled with the window's first
step, and Select and Mask read its time condition at the period's own start,
as a longer window does: a window from 10:30 reads the hour from 10:00 at
10:00. Each case's result is written with pandas (the conditions evaluated at
each period's own start, the cut one's found by reference.timeline), and the
model, its input as HiGHS columns fixed to the data, equals it."""

import json

import numpy as np
import pandas as pd
import pytest
from cut_period_cases import CASES, HOLIDAYS, KINDS, REPLACEMENT, UNCHECKED_CASES, outcomes, window
from pipeline_helpers import R, assert_values_close
from reference.timeline import period_own_start

import zedozevaza.bindings._engine as e


def holds(condition, at):
    """The condition at the local stamps `at`, in pandas."""
    kind = condition["type"]
    if kind == "time_of_day":
        minute = at.hour * 60 + at.minute
        lo, hi = (60 * int(t[:2]) + int(t[3:5]) for t in (condition["from_time"], condition["to_time"]))
        return (minute >= lo) & (minute < hi)
    if kind == "month":
        return at.month.isin(condition["months"])
    if kind == "day_of_week":
        return (at.day_of_week + 1).isin(condition["days"])
    excluded = [d for d, h in HOLIDAYS.items() if h in condition["holidays"]]
    return ~pd.Index(at.date.astype(str)).isin(excluded)


def expected(case, kind):
    start, _, resolution, values, condition = case
    labels = window(case).get_as(R(resolution))
    # Every period but the first starts at its label; the first at its own start.
    at = pd.DatetimeIndex([period_own_start(labels[0], resolution), *labels[1:]])
    held = np.asarray(holds(condition, at))
    values = np.asarray(values, dtype=float)
    if kind == "select":
        return np.where(held, values, np.nan).tolist()
    replacement = np.full(len(values), REPLACEMENT)
    if kind == "mask with a gap in the replacement":
        replacement[0] = np.nan
    return np.where(held, replacement, values).tolist()


def assert_same(got, want):
    np.testing.assert_array_equal(np.isnan(got), np.isnan(want))
    assert_values_close(np.nan_to_num(got), np.nan_to_num(want))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("case", CASES)
def test_the_cut_period_is_read_at_its_own_start(case, kind):
    computed, solved = outcomes(CASES[case], kind)
    want = expected(CASES[case], kind)
    assert_same(computed, want)
    assert_same(solved, want)


def test_the_worked_example():
    """2, 4 and 8 kWh at 10:00, 11:00 and 12:00 between 10:30 and 12:00: 4.0 from either start."""
    sums = [
        np.nansum(outcomes(CASES[f"time of day on hours from {t}"], "select")[0]) for t in ("10:00", "10:30")
    ]
    assert sums == [4.0, 4.0]


def test_a_timeline_subclass_keeps_its_condition_masks():
    """Its masks are used, and the cut hour's entry is read at 10:00 on top."""
    calls = []

    class Recording(e.Timeline):
        def get_condition_mask(self, index, condition):
            calls.append(len(index))
            return super().get_condition_mask(index, condition)

    case = CASES["time of day on hours from 10:30"]
    for kind in KINDS:
        computed, solved = outcomes(case, kind, Recording)
        assert_same(computed, expected(case, kind))
        assert_same(solved, expected(case, kind))
    assert 3 in calls


def test_finer_conditions_with_assertions_off(python_subprocess):
    code = (
        "import json\n"
        "from cut_period_cases import UNCHECKED_CASES, KINDS, outcomes\n"
        "print(json.dumps({c: {k: outcomes(UNCHECKED_CASES[c], k) for k in KINDS} for c in UNCHECKED_CASES}))\n"
    )
    result = python_subprocess(code, "-O")
    assert result.returncode == 0, result.stderr
    got = json.loads(result.stdout)
    for case, by_kind in got.items():
        for kind, (computed, solved) in by_kind.items():
            want = expected(UNCHECKED_CASES[case], kind)
            assert_same(np.asarray(computed, float), want)
            assert_same(np.asarray(solved, float), want)

"""The helpers that the period functions' compile operations share: array
operations equal numpy's expression bit for bit (dtype included), period
groups are chronological, per-period sum rows as documented."""

import numpy as np
import pandas as pd
import pytest
from reference import periods as pr
from reference.period_support import R, identical, timeline, variables

import zedozevaza.bindings._engine as e


@pytest.fixture(scope="module")
def h(internals):
    return internals


def big_endian(a):
    return np.asarray(a).astype(np.asarray(a).dtype.newbyteorder(">"))


NAN = np.nan
X = np.array([1.0, -0.0, 0.0, NAN, -3.5, 7.0])
Y = np.array([2.0, 0.0, -0.0, 1.0, NAN, 7.0])
M_BOOL = np.array([[False, True, True], [False, False, False], [True, False, False], [False, False, True]])
M_FLOAT = np.array([[1.0, 5.0, 5.0], [0.0, -0.0, -1.0], [-0.0, 0.0, 0.0], [NAN, 2.0, 3.0], [-2.0, NAN, 9.0]])

# (helper, arguments, the numpy expression with its result type)
ARRAY_CASES = [
    ("pairwise_max", (X, Y), lambda a, b: np.maximum(a, b)),
    ("pairwise_max", (X, 0.5), lambda a, b: np.maximum(a, b)),
    ("pairwise_max", (-0.0, X), lambda a, b: np.maximum(a, b)),
    ("pairwise_max", (X, 3), lambda a, b: np.maximum(a, b).astype(np.float64)),
    ("pairwise_max", (np.arange(6), np.arange(6)[::-1]), lambda a, b: np.maximum(a, b).astype(np.float64)),
    ("pairwise_max", (big_endian(X), Y), lambda a, b: np.maximum(a, b).astype(np.float64)),
    ("pairwise_max", (X[::2], Y[::2]), lambda a, b: np.maximum(a, b)),
    ("pairwise_max", (pd.Series(X), Y), lambda a, b: np.maximum(a, b).to_numpy().astype(np.float64)),
    ("pairwise_max", (1.0, 2.0), lambda a, b: np.asarray(np.maximum(a, b), np.float64)),
    ("pairwise_min", (X, Y), lambda a, b: np.minimum(a, b)),
    ("pairwise_min", (X, -0.0), lambda a, b: np.minimum(a, b)),
    ("pairwise_min", (np.float32(2.0), X), lambda a, b: np.minimum(a, b).astype(np.float64)),
    ("pairwise_min", ([1, 5], [3, 2]), lambda a, b: np.minimum(a, b).astype(np.float64)),
    ("row_any", (M_BOOL,), lambda m: m.any(axis=1)),
    ("row_any", (M_FLOAT,), lambda m: m.any(axis=1)),
    ("row_any", (np.asfortranarray(M_BOOL),), lambda m: m.any(axis=1)),
    ("row_any", (np.zeros((3, 0), bool),), lambda m: m.any(axis=1)),
    ("row_argmax", (M_BOOL,), lambda m: m.argmax(axis=1).astype(np.int64)),
    ("row_argmax", (M_FLOAT,), lambda m: m.argmax(axis=1).astype(np.int64)),
    ("row_argmax", (M_FLOAT[:, ::-1],), lambda m: m.argmax(axis=1).astype(np.int64)),
    ("row_argmax", (M_FLOAT.astype(np.float32),), lambda m: m.argmax(axis=1).astype(np.int64)),
    ("row_argmax", (np.zeros((0, 3), bool),), lambda m: m.argmax(axis=1).astype(np.int64)),
    ("row_max", (M_FLOAT,), lambda x: x.max(axis=1)),
    ("row_max", (np.where(M_BOOL, 1.0, -np.inf),), lambda x: x.max(axis=1)),
    ("row_max", (M_BOOL,), lambda x: x.max(axis=1).astype(np.float64)),
    ("row_max", (big_endian(M_FLOAT),), lambda x: x.max(axis=1).astype(np.float64)),
    ("row_min", (M_FLOAT,), lambda x: x.min(axis=1)),
    ("row_min", (np.where(M_BOOL, 2.0, np.inf),), lambda x: x.min(axis=1)),
    ("row_min", (np.zeros((0, 2)),), lambda x: x.min(axis=1)),
    ("row_sum", (M_BOOL,), lambda m: m.sum(axis=1).astype(np.int64)),
    ("row_sum", (M_BOOL.astype(np.int32),), lambda m: m.sum(axis=1).astype(np.int64)),
    ("row_sum", (np.zeros((2, 0), bool),), lambda m: m.sum(axis=1).astype(np.int64)),
    ("where", (X > 0, X, Y), lambda c, a, b: np.where(c, a, b)),
    ("where", (X > 0, 1.0, Y), lambda c, a, b: np.where(c, a, b)),
    ("where", (X > 0, 1, 2), lambda c, a, b: np.where(c, a, b).astype(np.float64)),
    ("where", (X > 0, -0.0, NAN), lambda c, a, b: np.where(c, a, b)),
    ("where", ((X > 0).tolist(), X, Y), lambda c, a, b: np.where(c, a, b)),
    ("where", (pd.Series(X > 0), X, 0.0), lambda c, a, b: np.where(c, a, b)),
    ("where", (np.zeros(0, bool), np.zeros(0), 1.0), lambda c, a, b: np.where(c, a, b)),
]


@pytest.mark.parametrize("name,args,expected", ARRAY_CASES, ids=lambda v: v if isinstance(v, str) else "")
def test_array_helpers_equal_numpy(h, name, args, expected):
    before = [np.array(a, copy=True) if isinstance(a, np.ndarray) else a for a in args]
    got = getattr(h, name)(*args)
    want = expected(*args)
    assert type(got) is np.ndarray and identical(got, want), (got, want)
    for a, b in zip(args, before):  # the inputs are never written
        if isinstance(a, np.ndarray):
            assert identical(a, b)


def test_row_extremes_of_signed_zeros_equal_numpy(h):
    # numpy's vectorised reductions choose between 0.0 and -0.0 in an order
    # of their own; the result's sign is numpy's for every row length.
    rng = np.random.default_rng(3)
    for cols in range(1, 40):
        m = rng.choice([0.0, -0.0, -1.0, 1.0], size=(20, cols))
        assert identical(h.row_max(m), m.max(axis=1))
        assert identical(h.row_min(m), m.min(axis=1))
        assert identical(h.row_argmax(m), m.argmax(axis=1))


@pytest.mark.parametrize(
    "name,args",
    [
        ("pairwise_max", (np.ones(3), np.ones(4))),
        ("where", (np.ones(3, bool), np.ones(4), 0.0)),
        ("row_max", (np.zeros((2, 0)),)),
        ("row_argmax", (np.zeros((2, 0), bool),)),
        ("row_any", (np.ones(3, bool),)),
        ("row_sum", (None,)),
    ],
)
def test_array_helpers_raise_numpys_errors(h, name, args):
    try:
        expected = {"pairwise_max": np.maximum, "where": np.where}.get(name)
        if expected:
            expected(*args)
        else:
            getattr(
                args[0], {"row_max": "max", "row_argmax": "argmax", "row_any": "any", "row_sum": "sum"}[name]
            )(axis=1)
    except Exception as exc:  # noqa: BLE001 - the error numpy raises is the expectation
        want = exc
    with pytest.raises(type(want)) as got:
        getattr(h, name)(*args)
    assert str(got.value) == str(want)


def test_gather_by_kind(h):
    index = pd.date_range("2024-01-01", periods=4, freq="15min", tz="Europe/Stockholm")
    mask = np.array([True, False, True, False])
    vs = variables(10, [0, 1, 2, 3], [5, 6, 7, 8], index, integer=[0, 1, 0, 1])
    got = h.gather(vs, mask, index[mask])
    assert isinstance(got, e.VariableSeries) and list(got.cols) == [10, 12] and list(got.ub) == [5, 7]
    assert got.index.equals(index[mask])
    series = pd.Series([1.0, 2.0, 3.0, 4.0], index=index)
    pd.testing.assert_series_equal(h.gather(series, mask, None), series[mask])
    assert h.gather(series, np.zeros(4, bool), None).empty
    assert identical(h.gather(np.arange(4.0), mask, None), np.array([0.0, 2.0]))
    assert h.gather(2.5, mask, index) == 2.5


# ---- period groups ----------------------------------------------------------

AUTUMN = ((2024, 10, 26, 22), (2024, 10, 27, 5))  # 02:00-03:00 happens twice
SPRING = ((2024, 3, 30, 23), (2024, 3, 31, 5))  # 02:00-03:00 is skipped


@pytest.mark.parametrize(
    "window", [AUTUMN, SPRING, ((2024, 1, 1), (2024, 3, 1))], ids=["autumn", "spring", "winter"]
)
@pytest.mark.parametrize("resolution", [R.QUARTER_HOURLY, R.HOURLY, R.DAILY, R.WEEKLY, R.MONTHLY, R.YEARLY])
def test_groups_are_chronological(h, window, resolution):
    tl = timeline(*window)
    steps = tl.get_as(R.QUARTER_HOURLY)
    x = variables(0, 0, 1, steps)
    groups = h.calculate_groups(tl, x, resolution)
    assert groups.variables is x
    assert groups.allocation.dtype == np.int64
    # numbered in time order: non-decreasing along the steps, dense from 0
    assert (np.diff(groups.allocation) >= 0).all() and groups.allocation[0] == 0
    # one label per period: exactly the timeline's period starts, in order
    assert groups.index.equals(tl.get_as(resolution))
    # the same as the literal expressions, through the timeline's grouping and on its calendar table
    for calendar in (tl, pr.frame_of(tl)):
        literal = pr.calculate_groups(calendar, x, resolution)
        assert identical(groups.allocation, literal.allocation) and groups.index.equals(literal.index)


def test_groups_of_the_repeated_autumn_hour(h):
    tl = timeline(*AUTUMN)
    steps = tl.get_as(R.QUARTER_HOURLY)
    groups = h.calculate_groups(tl, variables(0, 0, 1, steps), R.HOURLY)
    # 22, 23, 00, 01, 02 (+02:00), 02 (+01:00), 03, 04: eight hours, four steps each
    assert list(groups.allocation) == list(np.repeat(np.arange(8), 4))
    assert [t.utcoffset().seconds // 3600 for t in groups.index[4:6]] == [2, 1]


@pytest.mark.parametrize(
    "positions,allocation,first",
    [
        ([0, 1, 2], [0, 0, 0], [0]),  # one period: zeros, labelled by the first element
        ([5, 6, 10], [0, 0, 1], [0, 2]),  # starts mid-hour: labelled by that element
        ([8, 0, 8, 0, 1], [1, 0, 1, 0, 0], [1, 0]),  # out of order and repeated
        ([], [], []),
    ],
)
def test_groups_of_any_subset(h, positions, allocation, first):
    tl = timeline(*AUTUMN)
    steps = tl.get_as(R.QUARTER_HOURLY)
    index = steps[np.asarray(positions, np.int64)]
    groups = h.calculate_groups(tl, variables(0, 0, 1, index), R.HOURLY)
    assert identical(groups.allocation, np.asarray(allocation, np.int64))
    assert groups.index.equals(index[np.asarray(first, np.int64)])


def test_groups_refuse_what_is_no_step(h):
    tl = timeline(*AUTUMN)
    index = pd.DatetimeIndex([pd.Timestamp("2024-10-26 22:05", tz="Europe/Stockholm")])
    with pytest.raises(KeyError):
        h.calculate_groups(tl, variables(0, 0, 1, index), R.HOURLY)
    with pytest.raises(TypeError, match="Argument 'timeline' has incorrect type"):
        h.calculate_groups(None, variables(0, 0, 1, index), R.HOURLY)


def test_groups_use_a_subclass_grouping(h):
    calls = []

    class Mine(e.Timeline):
        def group_index(self, index, resolution):
            calls.append(resolution)
            return super().group_index(index, resolution)

    tl = timeline(*AUTUMN)
    mine = timeline(*AUTUMN, cls=Mine)
    steps = tl.get_as(R.QUARTER_HOURLY)
    x = variables(0, 0, 1, steps)
    groups = h.calculate_groups(mine, x, R.HOURLY)
    assert calls == [R.HOURLY]
    assert identical(groups.allocation, h.calculate_groups(tl, x, R.HOURLY).allocation)


# ---- per-period sum rows --------------------------------------------------------


@pytest.mark.parametrize(
    "coef,rhs,coefs,rhs_out",
    [
        (1.0, 0.0, [1, 1, 1, -1, -1, -1, -1], [0, 0, 0]),
        (np.array([0.5, 0.25, 2.0, 4.0]), 0.0, [1, 1, 1, -0.5, -0.25, -2, -4], [0, 0, 0]),
        (2.0, np.array([1.0, 2.0, 3.0]), [1, 1, 1, -2, -2, -2, -2], [1, 2, 3]),
    ],
)
def test_output_is_sum_per_group(h, coef, rhs, coefs, rhs_out):
    index = pd.date_range("2024-01-01", periods=4, freq="15min")
    x = variables(0, 0, 1, index)
    y = variables(10, 0, 4, index[:3])
    # group 1 has no input: its row holds the output entry alone
    batch = h.output_is_sum_per_group(y, x, np.array([0, 0, 2, 2], np.int64), coef, rhs)
    assert type(batch) is e.EqualitySeries
    assert list(batch.cols) == [10, 11, 12, 0, 1, 2, 3]
    assert list(batch.rows) == [0, 1, 2, 0, 0, 2, 2]
    assert identical(batch.coefs, np.asarray(coefs, np.float64))
    assert identical(batch.rhs, np.asarray(rhs_out, np.float64))
    assert identical(
        h.output_is_sum_per_group(y, x, np.array([0, 0, 2, 2], np.int64)).coefs,
        np.array([1, 1, 1, -1, -1, -1, -1], np.float64),
    )

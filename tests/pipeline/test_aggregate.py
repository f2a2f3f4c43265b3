"""Aggregate: reductions per calendar period on data, and their model form on
solver columns (sum and mean as equalities; maximum and minimum one-sided or
exact with a selection binary per row)."""

import types

import numpy as np
import pandas as pd
import pytest
from reference import periods as pr
from reference.period_support import (
    SUBSETS,
    ZONE,
    R,
    identical,
    random_input,
    same_block,
    same_block_but_zone,
    same_series,
    solve,
    strided,
    timeline,
    variables,
)

import zedozevaza.bindings._engine as e

FUNCTIONS = ("sum", "mean", "max", "min")
# Two windows across Stockholm's clock changes: the skipped and the repeated hour.
SPRING = ((2024, 3, 30, 13), (2024, 4, 1, 5))
AUTUMN = ((2024, 10, 26, 13), (2024, 10, 28, 5))


def record(function, source=R.QUARTER_HOURLY, target=R.HOURLY):
    return e.Aggregate(
        input={"id": "x", "resolution": source, "unit": "kWh"},
        resolution=target,
        aggregation_function=function,
        output={"id": "y", "resolution": target, "unit": "kWh"},
    )


def steps_of(tl, resolution=R.QUARTER_HOURLY):
    return tl.get_as(resolution)


# ---- worked examples ------------------------------------------------------------


def one_period():
    """Two quarter-hour rows of one hour, bounds [0, 5] and [2, 3]."""
    tl = timeline((2024, 1, 1), (2024, 1, 1, 1))
    index = steps_of(tl)[:2]
    return tl, variables(0, [0.0, 2.0], [5.0, 3.0], index)


# (function, output bounds, inequality batch (cols, rows, coefs, rhs)); output
# column 10, binaries 11 and 12. Rows 0-1: the one-sided rows; rows 2-3: the
# gated rows with M = 5 - 0 and 5 - 2 (max), 5 - 0 and 3 - 0 (min).
EXTREMA = [
    (
        "max",
        (2.0, 5.0),
        (
            [10, 0, 10, 1, 10, 0, 10, 1, 11, 12],
            [0, 0, 1, 1, 2, 2, 3, 3, 2, 3],
            [-1, 1, -1, 1, 1, -1, 1, -1, 5, 3],
            [0, 0, 5, 3],
        ),
    ),
    (
        "min",
        (0.0, 3.0),
        (
            [10, 0, 10, 1, 10, 0, 10, 1, 11, 12],
            [0, 0, 1, 1, 2, 2, 3, 3, 2, 3],
            [1, -1, 1, -1, -1, 1, -1, 1, 5, 3],
            [0, 0, 5, 3],
        ),
    ),
]


@pytest.mark.parametrize("function,bounds,ineq", EXTREMA, ids=[c[0] for c in EXTREMA])
def test_exact_extremum_example(function, bounds, ineq):
    tl, x = one_period()
    block = record(function).compile(tl, 10, False, input=x)
    assert (list(block.output.cols), block.output.lb[0], block.output.ub[0]) == ([10], *bounds)
    (delta,) = block.auxiliaries
    assert list(delta.cols) == [11, 12] and delta.is_integer.all() and delta.index.equals(x.index)
    assert identical(block.equalities.cols, np.array([11, 12])) and identical(
        block.equalities.rows, np.array([0, 0])
    )
    assert identical(block.equalities.coefs, np.array([1.0, 1.0])) and identical(
        block.equalities.rhs, np.array([1.0])
    )
    for field, want in zip(("cols", "rows", "coefs", "rhs"), ineq):
        got = getattr(block.inequalities, field)
        assert got.dtype == (np.float64 if field in ("coefs", "rhs") else np.int64) and list(got) == want


@pytest.mark.parametrize("function", ["max", "min"])
def test_one_sided_extremum_has_no_binaries(function):
    tl, x = one_period()
    block = record(function).compile(tl, 10, True, input=x)
    assert block.auxiliaries == () and block.equalities is None
    assert len(block.output.cols) == 1 and len(block.inequalities.rhs) == 2
    assert block.next_available_col == 11


def test_mean_example():
    # three rows in one hour: 1.0 on the output, -1/3 on each row, bounds the rows' mean bounds
    tl = timeline((2024, 1, 1), (2024, 1, 1, 1))
    x = variables(0, [0.0, 1.0, 2.0], [3.0, 6.0, 9.0], steps_of(tl)[1:4])
    block = record("mean").compile(tl, 5, True, input=x)
    assert (block.output.lb[0], block.output.ub[0]) == (1.0, 6.0)
    assert block.output.index.equals(steps_of(tl)[:1])  # labelled by the hour's start, as compute labels it
    assert identical(block.equalities.cols, np.array([5, 0, 1, 2]))
    assert identical(block.equalities.coefs, np.array([1.0, -1 / 3, -1 / 3, -1 / 3]))
    assert identical(block.equalities.rhs, np.array([0.0]))
    assert block.auxiliaries == () and block.inequalities is None


@pytest.mark.parametrize(
    "function,values,expected",
    [
        ("sum", [np.nan] * 4 + [1, np.nan, 2, 3], [np.nan, 6.0]),
        ("mean", [np.nan] * 4 + [1, np.nan, 2, 3], [np.nan, 2.0]),
        ("max", [np.nan] * 4 + [1, np.nan, 2, 3], [np.nan, 3.0]),
        ("min", [np.nan] * 4 + [1, np.nan, 2, 3], [np.nan, 1.0]),
        ("sum", [0.1, 0.2, 0.3, 0.4, 0, 0, 0, 0], [0.1 + 0.2 + 0.3 + 0.4, 0.0]),
    ],
)
def test_compute_skips_missing_values(function, values, expected):
    tl = timeline((2024, 1, 1), (2024, 1, 1, 2))
    got = record(function).compute(tl, input=pd.Series(values, index=steps_of(tl), name="x"))
    assert got.index.equals(steps_of(tl, R.HOURLY)) and got.index.name is None
    assert np.allclose(got.to_numpy(), expected, equal_nan=True, rtol=1e-15)


def test_compute_labels_the_repeated_hour_in_time_order():
    tl = timeline(*AUTUMN)
    steps = steps_of(tl)
    values = pd.Series(np.arange(len(steps), dtype=float), index=steps, name="x")
    got = record("sum").compute(tl, input=values)
    # independent: the four quarters of every UTC hour (Stockholm's hours are whole UTC hours)
    utc_hours = steps.tz_convert("UTC").floor("h")
    want = values.groupby(utc_hours).sum().to_numpy()
    assert identical(got.to_numpy(), want)
    assert got.index.equals(steps_of(tl, R.HOURLY))
    assert (np.diff(got.to_numpy()) > 0).all()  # time order: sums of increasing quarters


@pytest.mark.parametrize("function", ["sum", "mean"])
@pytest.mark.parametrize("target", [R.HOURLY, R.DAILY])
def test_compute_sums_as_pandas_does_with_and_without_gaps(function, target):
    # pandas sums a group with no missing value along another path than one
    # with a gap, and the two differ in the last bits on values like these:
    # the reduction is pandas' own, gaps or not.
    tl = timeline((2024, 1, 1), (2024, 1, 3))
    steps = steps_of(tl)
    values = np.round(np.random.default_rng(7).gamma(2.0, 1.0, len(steps)), 3)
    local = steps.tz_convert(ZONE).tz_localize(None)
    key = local.floor("h") if target == R.HOURLY else local.normalize()
    for gaps in (False, True):
        x = pd.Series(
            np.where(np.arange(len(steps)) % 7 == 3, np.nan, values) if gaps else values, index=steps
        )
        got = record(function, target=target).compute(tl, input=x)
        grouped = x.groupby(key)
        want = grouped.sum(min_count=1) if function == "sum" else grouped.mean()
        assert identical(got.to_numpy(), want.to_numpy()), (function, target, gaps)


def test_compute_uses_a_nested_reduction():
    seen = []

    class Mine(e.Timeline):
        def group_by(self, series, resolution, agg_func):
            seen.append(agg_func)
            return super().group_by(series, resolution, agg_func)

    tl = timeline((2024, 1, 1), (2024, 1, 1, 2), cls=Mine)
    r = record("max")
    r.compute(tl, input=pd.Series(np.ones(8), index=steps_of(tl)))
    r.compute(tl, input=pd.Series(np.ones(8), index=steps_of(tl)))
    first, second = seen
    assert first is not second and type(first).__name__ == "function"
    assert first.__qualname__ == "Aggregate.compute.<locals>.aggregate"
    assert first.__annotations__ == {
        "grouped": "SeriesGroupBy[float, tuple[int, ...]]",
        "return": "pd.Series[float]",
    }
    # it reads the record when it runs
    r.aggregation_function = e.Aggregate.AggregationFunction.MIN
    grouped = pd.Series([3.0, 1.0, 2.0]).groupby([0, 0, 1])
    assert list(first(grouped)) == [1.0, 2.0]
    r.aggregation_function = "median"
    with pytest.raises(AssertionError):
        first(grouped)


# ---- the same blocks as the literal numpy form ----------------------------------


@pytest.mark.parametrize("window", [SPRING, AUTUMN], ids=["spring", "autumn"])
@pytest.mark.parametrize("target", [R.HOURLY, R.DAILY, R.WEEKLY, R.MONTHLY, R.YEARLY])
@pytest.mark.parametrize("subset", sorted(SUBSETS))
def test_blocks_equal_the_literal_form(window, target, subset):
    rng = np.random.default_rng(abs(hash((window, target, subset))) % 2**32)
    tl = timeline(*window)
    frame = pr.frame_of(tl)
    x = random_input(tl, rng, start_col=7, keep=SUBSETS[subset])
    for function in FUNCTIONS:
        for convex in (True, False):
            got = record(function, target=target).compile(tl, 10_000, convex, input=x)
            want = pr.aggregate_compile(function, frame, x, target, 10_000, convex)
            assert same_block(got, want), (function, convex)


# ---- the identity: the optimum equals compute -----------------------------------

# (function, one-sided form, directions in which the optimum is the computed value)
IDENTITY = [
    ("sum", True, (True, False)),
    ("mean", True, (True, False)),
    ("max", True, (True,)),
    ("max", False, (True, False)),
    ("min", True, (False,)),
    ("min", False, (True, False)),
]


@pytest.mark.parametrize("window", [SPRING, AUTUMN], ids=["spring", "autumn"])
@pytest.mark.parametrize(
    "source,target", [(R.QUARTER_HOURLY, R.HOURLY), (R.HOURLY, R.DAILY), (R.QUARTER_HOURLY, R.MONTHLY)]
)
@pytest.mark.parametrize("function,convex,directions", IDENTITY)
def test_optimum_equals_compute(window, source, target, function, convex, directions):
    rng = np.random.default_rng(5)
    tl = timeline(*window)
    index = steps_of(tl, source)
    values = np.round(rng.normal(size=len(index)) * 20, 3)
    x = variables(0, -1000.0, 1000.0, index)
    r = record(function, source, target)
    computed = r.compute(tl, input=pd.Series(values, index=index, name="x"))
    block = r.compile(tl, len(index), convex, input=x)
    assert block.output.index.equals(computed.index)
    for minimise in directions:
        got = solve(block, x, values, minimise)
        assert got == pytest.approx(computed.to_numpy(), rel=1e-9, abs=1e-9), minimise


@pytest.mark.parametrize("function,minimise", [("max", False), ("min", True)])
def test_one_sided_extremum_is_loose_in_the_other_direction(function, minimise):
    # pushed the wrong way, the one-sided output runs to its bound instead of
    # the period's extreme: the caller's promise (assume_convex) matters
    tl = timeline(*AUTUMN)
    index = steps_of(tl, R.HOURLY)
    values = np.linspace(-3, 3, len(index))
    x = variables(0, -100.0, 100.0, index)
    r = record(function, R.HOURLY, R.DAILY)
    block = r.compile(tl, len(index), True, input=x)
    got = solve(block, x, values, minimise)
    bound = block.output.ub if function == "max" else block.output.lb
    assert got == pytest.approx(bound)
    assert not np.allclose(got, r.compute(tl, input=pd.Series(values, index=index)).to_numpy())


# ---- borderline and bad input ---------------------------------------------------


@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("convex", [True, False])
def test_empty_input_compiles_to_empty_blocks(function, convex):
    tl = timeline((2024, 7, 1), (2024, 7, 8))
    x = variables(0, 0.0, 1.0, steps_of(tl)[:0])
    block = record(function, target=R.MONTHLY).compile(tl, 4, convex, input=x)
    assert len(block.output.cols) == 0 and block.next_available_col == 0
    assert same_block(block, pr.aggregate_compile(function, pr.frame_of(tl), x, R.MONTHLY, 4, convex))
    for batch in (block.equalities, block.inequalities):
        assert batch is None or len(batch.rhs) == 0


def test_bad_arguments_give_python_errors():
    tl, x = one_period()
    r = record("max")
    with pytest.raises(AssertionError, match="^no variable operand$"):
        r.compile(tl, 0, True, input=pd.Series([1.0, 2.0], index=x.index))
    with pytest.raises(KeyError):
        r.compile(tl, 0, True, input=variables(0, 0, 1, x.index + np.timedelta64(5, "m")))
    groups = e.Groups(x, np.zeros(2, np.int64), x.index[:1])
    with pytest.raises(TypeError, match="Argument 'groups' has incorrect type .* got dict"):
        r._compile_extremum(x, {}, 0, True)
    with pytest.raises(TypeError, match="Argument 'input' has incorrect type .* got NoneType"):
        r._compile_linear(None, groups, 0)
    with pytest.raises(TypeError, match="Argument 'next_available_col' has incorrect type"):
        r._compile_linear(x, groups, "0")
    with pytest.raises(TypeError, match="groups.variables"):
        r._compile_extremum(x, e.Groups(None, np.zeros(2, np.int64), x.index[:1]), 0, True)
    # the internal methods take a float column and truthy flags as documented
    assert same_block(r._compile_extremum(x, groups, 3.9, 1), r.compile(tl, 3, True, input=x))
    with pytest.raises(ValueError):
        # a period of the window without any entry
        r.compute(tl, input=pd.Series([1.0], index=x.index[:1]).iloc[:0])


# Weeks straddle months and years: from Monday 30 November to Thursday
# 3 December no week begins in December, from Monday 28 December to Saturday
# 2 January none in January or in the new year.
@pytest.mark.parametrize(
    "window, target, labels",
    [
        (((2026, 11, 30), (2026, 12, 3, 12)), R.MONTHLY, ["2026-11-30", "2026-12-01"]),
        (((2026, 12, 28), (2027, 1, 2)), R.MONTHLY, ["2026-12-28", "2027-01-01"]),
        (((2026, 12, 28), (2027, 1, 2)), R.YEARLY, ["2026-12-28", "2027-01-01"]),
    ],
)
@pytest.mark.parametrize("function", FUNCTIONS)
@pytest.mark.parametrize("named", [False, True], ids=["direct", "in-a-run"])
@pytest.mark.parametrize("cls", [e.Timeline, type("Sub", (e.Timeline,), {})], ids=["timeline", "subclass"])
def test_a_period_in_which_no_week_begins_has_no_value(window, target, labels, function, named, cls):
    tl = timeline(*window, cls=cls)
    weeks = tl.get_as(R.WEEKLY)
    assert len(weeks) == 1
    r = record(function, R.WEEKLY, target)
    week = pd.Series([7.5], index=weeks, name="x")
    if named:
        got = e.run_pipeline([types.SimpleNamespace(functions=[r])], {r.input: week}, timeline=tl).all_series[
            "y"
        ]
    else:
        got = r.compute(tl, input=week)
    assert list(got.index) == list(pd.DatetimeIndex(labels).tz_localize(ZONE))
    np.testing.assert_array_equal(got.to_numpy(), [7.5, np.nan])


def test_compile_without_assertions_fails_with_a_type_error(python_subprocess):
    code = (
        "from reference.period_support import *\n"
        "import pandas as pd\n"
        "tl = timeline((2024, 1, 1), (2024, 1, 1, 1))\n"
        "r = e.Aggregate(input={'id': 'x', 'resolution': 'quarter_hourly', 'unit': 'kWh'}, resolution='hourly',"
        " aggregation_function='sum', output={'id': 'y', 'resolution': 'hourly', 'unit': 'kWh'})\n"
        "try:\n"
        "    r.compile(tl, 0, True, input=pd.Series([1.0], index=tl.get_as(R.HOURLY)))\n"
        "except TypeError as exc:\n"
        "    print('TypeError', exc)\n"
    )
    result = python_subprocess(code, "-O")
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("TypeError Argument 'input' has incorrect type")


@pytest.mark.parametrize("function", ["max", "min"])
def test_replaced_row_checks_run_for_each_batch(function):
    # with the batch checks replaced, the rows are built batch by batch and
    # joined, so the replacement sees each of them
    tl, x = one_period()
    expected = record(function).compile(tl, 10, False, input=x)
    calls = []
    original = e.InequalitySeries.__post_init__
    e.InequalitySeries.__post_init__ = lambda self: calls.append(len(self.rhs)) or original(self)
    try:
        got = record(function).compile(tl, 10, False, input=x)
    finally:
        del e.InequalitySeries.__post_init__
    assert calls == [2, 2, 4] and same_block(got, expected)


def test_subclass_overrides_of_the_internal_methods_apply():
    calls = []

    class Mine(e.Aggregate):
        def _compile_linear(self, input, groups, next_available_col):
            calls.append(next_available_col)
            return super()._compile_linear(input, groups, next_available_col)

    tl, x = one_period()
    mine = Mine(**record("sum").model_dump())
    assert same_block(mine.compile(tl, 4, True, input=x), record("sum").compile(tl, 4, True, input=x))
    assert calls == [4]


@pytest.mark.parametrize("function", FUNCTIONS)
def test_non_canonical_columns_give_the_same_block(function):
    tl = timeline(*AUTUMN)
    x = random_input(tl, np.random.default_rng(3))
    for convex in (True, False):
        want = record(function, target=R.DAILY).compile(tl, 9000, convex, input=x)
        got = record(function, target=R.DAILY).compile(tl, 9000, convex, input=strided(x))
        assert same_block_but_zone(got, want)


@pytest.mark.parametrize("function", FUNCTIONS)
def test_compute_on_non_canonical_series_equals_the_grouping(function):
    tl = timeline(*AUTUMN)
    index = steps_of(tl)
    values = np.round(np.random.default_rng(4).normal(size=len(index)) * 10)
    reduce = {
        "sum": lambda g: g.sum(min_count=1),
        "mean": lambda g: g.mean(),
        "max": lambda g: g.max(),
        "min": lambda g: g.min(),
    }[function]
    for series in (
        pd.Series(values.astype(">f8"), index=index),
        pd.Series(values.astype(np.int64), index=index),
        pd.Series(values, index=index, dtype="Float64"),
        pd.Series(values, index=index.tz_convert("UTC")),
        pd.Series(np.repeat(values, 2)[::2], index=index),
    ):
        try:
            want = tl.group_by(series, R.HOURLY, reduce)
        except ValueError as exc:  # pandas' own refusal of big-endian values in a group-by
            with pytest.raises(ValueError, match=str(exc)):
                record(function).compute(tl, input=series)
            continue
        pd.testing.assert_series_equal(record(function).compute(tl, input=series), want)


@pytest.mark.parametrize("error", [KeyboardInterrupt, MemoryError])
def test_an_interrupt_while_the_run_checks_its_periods_reaches_the_caller(monkeypatch, error):
    # In a run the reduction is one pass once the period starts are checked
    # (their name among them); an interrupt while they are is raised, not
    # read as "group with pandas instead".
    tl = timeline(*SPRING)
    r = record("sum", target=R.DAILY)
    x = pd.Series(np.arange(len(steps_of(tl)), dtype=float), index=steps_of(tl))
    days = tl.get_as(R.DAILY)

    def run():
        return e.run_pipeline([types.SimpleNamespace(functions=[r])], {r.input: x}, timeline=tl).all_series[
            "y"
        ]

    name = pd.Index.name

    def read_name(index):
        if index is days:
            raise error("name")
        return name.fget(index)

    with monkeypatch.context() as m:
        m.setattr(pd.DatetimeIndex, "name", property(read_name, name.fset))
        with pytest.raises(error):
            run()
    pd.testing.assert_series_equal(run(), r.compute(tl, input=x).rename("y"))


def test_inputs_are_not_written():
    tl = timeline(*AUTUMN)
    x = random_input(tl, np.random.default_rng(1))
    copy = variables(0, x.lb.copy(), x.ub.copy(), x.index)
    for function in FUNCTIONS:
        record(function).compile(tl, 10_000, False, input=x)
    assert same_series(x, copy)

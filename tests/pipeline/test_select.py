"""Select: the steps a time condition holds at, or the n highest (lowest)
values of each period; on data the rest becomes NaN, on solver columns a copy
of the selected steps or a block of slot columns."""

import numpy as np
import pandas as pd
import pytest
from reference import periods as pr
from reference.period_support import (
    SUBSETS,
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

SPRING = ((2024, 3, 30, 13), (2024, 4, 1, 5))
AUTUMN = ((2024, 10, 26, 13), (2024, 10, 28, 5))
WINTER = {"type": "month", "months": [1, 2, 12]}
EVENINGS = {"type": "time_of_day", "from_time": "17:00", "to_time": "20:00"}
WORKDAY_EVENINGS = {"type": "and", "conditions": [EVENINGS, {"type": "day_of_week", "days": [1, 2, 3, 4, 5]}]}


def record(condition, source=R.HOURLY):
    return e.Select(
        input={"id": "x", "resolution": source, "unit": "kW"},
        condition=condition,
        output={"id": "y", "resolution": source, "unit": "kW"},
    )


def top(n, resolution=R.DAILY, highest=True):
    return {"type": "highest" if highest else "lowest", "n": n, "resolution": resolution}


# ---- worked examples ------------------------------------------------------------


def slot_example(convex):
    """Hourly input from 20:00 on 1 January to 02:00 on 3 January: periods of
    4, 24 and 2 hours; three highest per day, so 3 + 3 + 2 slots."""
    tl = timeline((2024, 1, 1, 20), (2024, 1, 3, 2))
    index = tl.get_as(R.HOURLY)
    lb = np.arange(30.0) - 40
    x = variables(0, lb, lb + 50 + np.arange(30.0), index)
    return tl, x, record(top(3)).compile(tl, 100, convex, input=x)


@pytest.mark.parametrize("convex", [True, False])
def test_slot_layout(convex):
    tl, x, block = slot_example(convex)
    w = block.output
    assert list(w.cols) == list(range(100, 108)) and not w.is_integer.any()
    starts = x.index[[0, 4, 28]]
    assert w.index.equals(starts.repeat([3, 3, 2]))
    # bounds: the period's smallest lower and largest upper bound
    assert list(w.lb) == [-40] * 3 + [-36] * 3 + [-12] * 2
    assert list(w.ub) == [16] * 3 + [64] * 3 + [68] * 2
    z = block.auxiliaries[0]
    assert list(z.cols) == list(range(108, 138)) and z.index.equals(x.index) and not z.is_integer.any()
    assert identical(z.lb, np.zeros(30))
    assert list(z.ub) == [56] * 4 + [100] * 24 + [80] * 2  # the period's spread
    if convex:
        assert len(block.auxiliaries) == 1 and block.next_available_col == 138
    else:
        delta = block.auxiliaries[1]
        assert list(delta.cols) == list(range(138, 168)) and delta.is_integer.all()
        assert list(delta.lb) == [0] * 30 and list(delta.ub) == [1] * 30 and block.next_available_col == 168
    eqs = block.equalities
    # sum rows: slots - n_g * threshold - excess = 0, one per period, then the count rows
    assert list(eqs.rhs) == [0, 0, 0] + ([] if convex else [3, 3, 2])
    row0 = eqs.rows == 0
    assert list(eqs.cols[row0]) == [100, 101, 102, 100] + list(range(108, 112))
    assert list(eqs.coefs[row0]) == [1, 1, 1, -3] + [-1] * 4
    ineqs = block.inequalities
    # ordering rows first: slot k <= slot k+1 within a period (ascending: slot 1 is the threshold)
    ordering = [(ineqs.cols[ineqs.rows == r], ineqs.coefs[ineqs.rows == r]) for r in range(5)]
    assert [list(c) for c, _ in ordering] == [[100, 101], [101, 102], [103, 104], [104, 105], [106, 107]]
    assert all(list(v) == [1, -1] for _, v in ordering)
    assert len(ineqs.rhs) == 5 + 30 + (0 if convex else 4 * 30)


def test_lowest_orders_slots_descending():
    tl = timeline((2024, 1, 1), (2024, 1, 2))
    x = variables(0, 0.0, 1.0, tl.get_as(R.HOURLY))
    ineqs = record(top(2, highest=False)).compile(tl, 50, True, input=x).inequalities
    assert list(ineqs.cols[ineqs.rows == 0]) == [50, 51] and list(ineqs.coefs[ineqs.rows == 0]) == [-1, 1]


@pytest.mark.parametrize(
    "n,values,expected",
    [
        (1, [5, 7, 7], [False, True, False]),  # ties: the earlier step
        (2, [5, np.nan, 7], [True, False, True]),  # NaN is never chosen
        (5, [5, 7, 7], [True, True, True]),  # more than the period has: all of it
        (1, [np.nan, np.nan, np.nan], [False, False, False]),
    ],
)
def test_compute_picks_per_period(n, values, expected):
    tl = timeline((2024, 1, 1), (2024, 1, 1, 3))
    series = pd.Series(values, index=tl.get_as(R.HOURLY), name="x", dtype=float)
    got = record(top(n)).compute(tl, input=series)
    assert got.index is series.index and got.name == "x"
    assert identical(got.to_numpy(), np.where(expected, series.to_numpy(), np.nan))


def test_compute_with_a_time_condition_keeps_every_step():
    tl = timeline((2024, 1, 31, 12), (2024, 2, 1, 12))
    index = tl.get_as(R.HOURLY)
    values = np.arange(len(index), dtype=float)
    values[6] = np.nan  # 18:00 on 31 January
    got = record({"type": "month", "months": [2]}).compute(tl, input=pd.Series(values, index=index))
    assert len(got) == 24 and got.iloc[:12].isna().all() and identical(got.iloc[12:].to_numpy(), values[12:])
    got = record(EVENINGS).compute(tl, input=pd.Series(values, index=index))
    assert identical(got.dropna().to_numpy(), values[[5, 7]])


def test_time_condition_that_holds_nowhere():
    tl = timeline((2024, 7, 1), (2024, 7, 3))
    index = tl.get_as(R.HOURLY)
    block = record(WINTER).compile(tl, 9, False, input=variables(0, 0.0, 1.0, index))
    assert len(block.output.cols) == 0 and len(block.equalities.rhs) == 0
    assert block.auxiliaries == () and block.inequalities is None
    assert record(WINTER).compute(tl, input=pd.Series(np.ones(48), index=index)).isna().all()


# ---- the same as the literal forms ------------------------------------------------


@pytest.mark.parametrize("window", [SPRING, AUTUMN], ids=["spring", "autumn"])
@pytest.mark.parametrize("resolution", [R.HOURLY, R.DAILY, R.MONTHLY])
@pytest.mark.parametrize("n", [1, 3, 5])
@pytest.mark.parametrize("subset", sorted(SUBSETS))
def test_value_blocks_equal_the_literal_form(window, resolution, n, subset):
    rng = np.random.default_rng(n)
    tl = timeline(*window)
    frame = pr.frame_of(tl)
    x = random_input(tl, rng, start_col=3, keep=SUBSETS[subset])
    for highest in (True, False):
        for convex in (True, False):
            got = record(top(n, resolution, highest), R.QUARTER_HOURLY).compile(tl, 5000, convex, input=x)
            want = pr.select_compile_value(frame, x, n, resolution, highest, 5000, convex)
            assert same_block(got, want), (highest, convex)


@pytest.mark.parametrize(
    "condition", [WINTER, EVENINGS, WORKDAY_EVENINGS, {"type": "not", "condition": EVENINGS}]
)
def test_time_blocks_equal_the_literal_form(condition):
    tl = timeline((2024, 2, 26), (2024, 3, 4))
    x = random_input(tl, np.random.default_rng(2), R.HOURLY, keep=SUBSETS["gaps"])
    mask = tl.get_condition_mask(
        x.index,
        e.Select(
            input={"id": "x", "resolution": "hourly", "unit": "kW"},
            condition=condition,
            output={"id": "y", "resolution": "hourly", "unit": "kW"},
        ).condition,
    )
    block = record(condition).compile(tl, 77, True, input=x)
    assert same_block(block, pr.select_compile_time(mask, x, 77))
    assert same_block(record(condition).compile(tl, 77, False, input=x), block)


@pytest.mark.parametrize(
    "window", [SPRING, AUTUMN, ((2024, 1, 1), (2024, 12, 31))], ids=["spring", "autumn", "year"]
)
@pytest.mark.parametrize(
    "n,resolution,highest", [(3, R.MONTHLY, True), (2, R.DAILY, False), (1, R.HOURLY, True)]
)
def test_compute_equals_the_pandas_group_by(window, n, resolution, highest):
    rng = np.random.default_rng(4)
    tl = timeline(*window)
    index = tl.get_as(R.QUARTER_HOURLY)
    values = np.round(rng.normal(size=len(index)), 1)  # ties
    values[rng.random(len(index)) < 0.05] = np.nan
    series = pd.Series(values, index=index, name="x")
    got = record(top(n, resolution, highest), R.QUARTER_HOURLY).compute(tl, input=series)
    pd.testing.assert_series_equal(
        got, pr.select_compute_value(pr.frame_of(tl), series, n, resolution, highest)
    )


# ---- the identity: the optimum equals compute -----------------------------------


def period_sums(series, tl, resolution):
    """The per-period sums of the selected values (an independent grouping by the local calendar)."""
    local = series.index.tz_convert(tl.get_as(resolution).tz)
    keys = {
        R.HOURLY: series.index.tz_convert("UTC").floor("h"),
        R.DAILY: local.date,
        R.MONTHLY: local.strftime("%Y-%m"),
    }[resolution]
    return series.groupby(keys, sort=False).sum().to_numpy()


# (one-sided form, directions in which the optimum is the computed value, per condition kind)
IDENTITY = [
    (True, True, (True,)),  # highest, one-sided: minimise
    (True, False, (True, False)),
    (False, True, (False,)),  # lowest, one-sided: maximise
    (False, False, (True, False)),
]


@pytest.mark.parametrize("window", [SPRING, AUTUMN], ids=["spring", "autumn"])
@pytest.mark.parametrize("n,resolution", [(3, R.DAILY), (2, R.HOURLY)])
@pytest.mark.parametrize("highest,convex,directions", IDENTITY)
def test_slot_sums_are_the_computed_values(window, n, resolution, highest, convex, directions):
    rng = np.random.default_rng(8)
    tl = timeline(*window)
    index = tl.get_as(R.QUARTER_HOURLY)
    values = np.round(rng.normal(size=len(index)) * 10, 3)
    series = pd.Series(values, index=index, name="x")
    r = record(top(n, resolution, highest), R.QUARTER_HOURLY)
    want = period_sums(r.compute(tl, input=series).dropna(), tl, resolution)
    x = variables(0, -100.0, 100.0, index)
    block = r.compile(tl, len(index), convex, input=x)
    slot_period = np.repeat(np.arange(len(want)), np.unique(block.output.index, return_counts=True)[1])
    for minimise in directions:
        slots = solve(block, x, values, minimise)
        got = np.bincount(slot_period, weights=slots)
        assert got == pytest.approx(want, rel=1e-9, abs=1e-9), minimise


def test_one_sided_slots_are_loose_in_the_other_direction():
    tl = timeline(*AUTUMN)
    index = tl.get_as(R.HOURLY)
    values = np.linspace(-5, 5, len(index))
    x = variables(0, -100.0, 100.0, index)
    r = record(top(2))
    block = r.compile(tl, len(index), True, input=x)
    # maximised, the slot sum leaves the two highest values behind
    assert (
        solve(block, x, values, False).sum() > r.compute(tl, input=pd.Series(values, index=index)).sum() + 1
    )


@pytest.mark.parametrize("condition", [WINTER, WORKDAY_EVENINGS])
@pytest.mark.parametrize("minimise", [True, False])
def test_time_selection_is_exact(condition, minimise):
    tl = timeline((2024, 2, 26), (2024, 3, 4))
    index = tl.get_as(R.HOURLY)
    values = np.random.default_rng(3).normal(size=len(index))
    x = variables(0, -10.0, 10.0, index)
    r = record(condition)
    block = r.compile(tl, len(index), True, input=x)
    got = solve(block, x, values, minimise)
    want = r.compute(tl, input=pd.Series(values, index=index)).dropna()
    assert block.output.index.equals(want.index)
    assert got == pytest.approx(want.to_numpy(), rel=1e-9, abs=1e-9)


# ---- borderline and bad input ---------------------------------------------------


@pytest.mark.parametrize("condition", [top(3, R.MONTHLY), top(1, R.DAILY, False), WINTER])
@pytest.mark.parametrize("convex", [True, False])
def test_empty_input_compiles_to_empty_blocks(condition, convex):
    tl = timeline((2024, 7, 1), (2024, 7, 8))
    x = variables(0, 0.0, 1.0, tl.get_as(R.HOURLY)[:0])
    block = record(condition).compile(tl, 12, convex, input=x)
    assert len(block.output.cols) == 0 and all(len(a.cols) == 0 for a in block.auxiliaries)
    for batch in (block.equalities, block.inequalities):
        assert batch is None or len(batch.rhs) == 0
    if condition["type"] != "month":
        assert same_block(
            block,
            pr.select_compile_value(
                pr.frame_of(tl),
                x,
                condition["n"],
                condition["resolution"],
                condition["type"] == "highest",
                12,
                convex,
            ),
        )


def non_canonical(values, index):
    return [
        pd.Series(values.astype(">f8"), index=index),
        pd.Series(np.repeat(values, 2)[::2], index=index),
        pd.Series(np.round(values * 10).astype(np.int64), index=index),
        pd.Series(values, index=index, dtype=object),
        pd.Series(values, index=index, dtype="Float64"),
        type("Mine", (pd.Series,), {})(values, index=index),
    ]


@pytest.mark.parametrize("condition", [top(2), EVENINGS])
def test_compute_on_non_canonical_series_equals_pandas_where(condition):
    tl = timeline((2024, 1, 1), (2024, 1, 3))
    index = tl.get_as(R.HOURLY)
    values = np.random.default_rng(6).normal(size=len(index))
    r = record(condition)
    cases = non_canonical(values, index)
    with_attrs = pd.Series(values, index=index, name="x")
    with_attrs.attrs["source"] = "meter"
    cases.append(with_attrs)
    for series in cases:
        try:
            want = series.where(tl.build_condition_mask(series, r.condition))
        except (TypeError, ValueError) as exc:  # pandas' own refusal (big-endian or object values)
            with pytest.raises(type(exc), match=str(exc)):
                r.compute(tl, input=series)
            continue
        got = r.compute(tl, input=series)
        pd.testing.assert_series_equal(got, want, check_series_type=True)
        assert got.attrs == series.attrs


@pytest.mark.parametrize("condition", [top(3), top(2, R.DAILY, False), WORKDAY_EVENINGS])
def test_non_canonical_columns_give_the_same_block(condition):
    tl = timeline(*AUTUMN)
    x = random_input(tl, np.random.default_rng(3), R.HOURLY)
    for convex in (True, False):
        want = record(condition).compile(tl, 900, convex, input=x)
        assert same_block_but_zone(record(condition).compile(tl, 900, convex, input=strided(x)), want)


def test_bad_arguments_give_python_errors():
    tl = timeline((2024, 1, 1), (2024, 1, 2))
    index = tl.get_as(R.HOURLY)
    x = variables(0, 0.0, 1.0, index)
    r = record(top(2))
    with pytest.raises(AssertionError, match="^no variable operand$"):
        r.compile(tl, 0, True, input=pd.Series(np.ones(24), index=index))
    with pytest.raises(KeyError):
        r.compile(tl, 0, True, input=variables(0, 0.0, 1.0, index + np.timedelta64(5, "m")))
    with pytest.raises(AssertionError, match="index must be a subset of the timeline"):
        record(WINTER).compile(tl, 0, True, input=variables(0, 0.0, 1.0, index + np.timedelta64(5, "m")))
    with pytest.raises(TypeError, match="Argument 'input' has incorrect type .* got Series"):
        r._compile_value_condition(tl, 0, True, input=pd.Series(np.ones(24), index=index))
    with pytest.raises(TypeError, match="needs keyword-only argument input"):
        r._compile_value_condition(tl, 0, True)
    with pytest.raises(AssertionError) as caught:
        record(WINTER)._compile_value_condition(tl, 0, True, input=x)
    assert str(caught.value) == ""
    with pytest.raises(ValueError):  # a mask of another length: pandas' own error

        class Short(e.Timeline):
            def build_condition_mask(self, series, condition):
                return np.ones(3, bool)

        r.compute(timeline((2024, 1, 1), (2024, 1, 2), cls=Short), input=pd.Series(np.ones(24), index=index))


def test_subclass_override_of_the_value_compile_applies():
    calls = []

    class Mine(e.Select):
        def _compile_value_condition(self, timeline, next_available_col, assume_convex, *, input):
            calls.append((next_available_col, assume_convex))
            return super()._compile_value_condition(timeline, next_available_col, assume_convex, input=input)

    tl = timeline((2024, 1, 1), (2024, 1, 2))
    x = variables(0, 0.0, 1.0, tl.get_as(R.HOURLY))
    mine = Mine(**record(top(2)).model_dump())
    assert same_block(mine.compile(tl, 30, False, input=x), record(top(2)).compile(tl, 30, False, input=x))
    assert calls == [(30, False)]


def test_inputs_are_not_written():
    tl = timeline(*AUTUMN)
    x = random_input(tl, np.random.default_rng(1))
    copy = variables(0, x.lb.copy(), x.ub.copy(), x.index)
    values = np.random.default_rng(2).normal(size=len(x.index))
    series = pd.Series(values.copy(), index=x.index)
    for convex in (True, False):
        record(top(3), R.QUARTER_HOURLY).compile(tl, 10_000, convex, input=x)
    record(top(3), R.QUARTER_HOURLY).compute(tl, input=series)
    assert same_series(x, copy) and identical(series.to_numpy(), values)

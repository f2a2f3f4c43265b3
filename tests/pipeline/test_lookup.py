"""Lookup: worked examples, the literal form, and the compiled model's optimum
against compute (the compiled form is always exact)."""

import numpy as np
import pandas as pd
import pytest
from identity import assert_optimum, fixed_inputs
from reference import functions as ref
from reference.period_support import Model, R, same_block, timeline, variables

import zedozevaza.bindings._engine as e


def record(levels=(1.0, 2.0), boundaries=(10.0,), resolution="hourly"):
    return e.Lookup(
        tier_selector=e.Dataset(id="sel", resolution=resolution, unit="kW"),
        levels=list(levels),
        boundaries=list(boundaries),
        unit="SEK",
        output=e.Dataset(id="out", resolution=resolution, unit="SEK"),
    )


@pytest.fixture(scope="module")
def day():
    return timeline((2024, 3, 31), (2024, 4, 1))


def test_compute_worked_example(day):
    index = day.get_as(R.HOURLY)[:4]
    got = record().compute(day, tier_selector=pd.Series([9.5, 10.0, 12.0, np.nan], index=index, name="sel"))
    np.testing.assert_array_equal(got.to_numpy(), [1.0, 2.0, 2.0, np.nan], strict=True)
    assert got.index is index and got.name is None


def rows_of(batch):
    rows = [[] for _ in batch.rhs]
    for c, r, v in zip(batch.cols, batch.rows, batch.coefs):
        rows[r].append((int(c), float(v)))
    return [sorted(r) for r in rows]


@pytest.mark.parametrize("convex", [True, False])
def test_compile_worked_example(day, convex):
    index = day.get_as(R.HOURLY)[:3]
    x = e.VariableSeries.continuous(0, np.array([0.0, 5.0, 20.0]), np.array([5.0, 15.0, 30.0]), index)
    block = record().compile(day, 50, convex, tier_selector=x)
    assert block.output.cols.tolist() == [50, 51, 52]
    assert block.output.lb.tolist() == [1.0, 1.0, 2.0] and block.output.ub.tolist() == [1.0, 2.0, 2.0]
    (delta,) = block.auxiliaries
    assert delta.cols.tolist() == [53, 54] and delta.is_integer.all()
    assert delta.index.tolist() == [index[1], index[1]]
    assert rows_of(block.equalities) == [
        [(50, 1.0)],
        [(52, 1.0)],
        [(53, 1.0), (54, 1.0)],
        [(51, 1.0), (53, -1.0), (54, -2.0)],
    ]
    assert block.equalities.rhs.tolist() == [1.0, 2.0, 1.0, 0.0]
    # Lower rows of pairs 0 and 1, then their upper rows; x is the selector's column 1.
    assert rows_of(block.inequalities) == [
        [(1, -1.0), (53, 0.0)],
        [(1, -1.0), (54, 5.0)],
        [(1, 1.0), (53, 5.0)],
        [(1, 1.0), (54, 0.0)],
    ]
    assert block.inequalities.rhs.tolist() == [-5.0, -5.0, 15.0, 15.0]
    assert block.next_available_col == 55


@pytest.mark.parametrize(
    "lb,ub,binaries",
    [
        (np.array([0.0, 11.0]), np.array([9.0, 30.0]), 0),  # inside one tier everywhere
        (np.array([10.0]), np.array([10.0]), 2),  # on the boundary: both tiers possible
    ],
)
def test_compile_binaries_only_where_several_tiers_are_possible(day, lb, ub, binaries):
    x = e.VariableSeries.continuous(0, lb, ub, day.get_as(R.HOURLY)[: len(lb)])
    block = record().compile(day, 10, True, tier_selector=x)
    assert sum(len(a.cols) for a in block.auxiliaries) == binaries
    assert (block.inequalities is None) == (binaries == 0)
    assert len(block.equalities.rhs) == (len(lb) if binaries == 0 else 2)


NAN, INF = np.nan, np.inf
SELECTOR_CASES = {
    "float64 with NaN and infinities": pd.Series([-INF, 0.0, 10.0, 19.999, 20.0, INF, NAN]),
    "int64": pd.Series([5, 10, 25], dtype="int64"),
    "extension Float64": pd.Series([5.0, None, 25.0], dtype="Float64"),
    "big-endian float64": pd.Series(np.array([5.0, 10.0, 25.0], dtype=">f8")),
    "object": pd.Series([5.0, 10.0, 25.0], dtype=object),
    "strided": pd.Series(np.arange(12.0)[::2] * 5),
}
RECORD_CASES = {
    "two tiers": ((1.0, 2.0), (10.0,)),
    "three tiers, levels unordered": ((3.0, -1.0, 2.5), (10.0, 20.0)),
    "a NaN boundary": ((1.0, 2.0), (NAN,)),
}


@pytest.mark.parametrize("selector", SELECTOR_CASES)
@pytest.mark.parametrize("tiers", RECORD_CASES)
def test_compute_equals_the_literal_form(day, selector, tiers):
    r = record(*RECORD_CASES[tiers])
    s = SELECTOR_CASES[selector]
    s = pd.Series(s.array, index=day.get_as(R.HOURLY)[: len(s)])
    pd.testing.assert_series_equal(r.compute(day, tier_selector=s), ref.lookup_compute(r, s))


def test_compute_with_levels_not_one_per_tier(day):
    # The record is mutable; a levels list that lost its last tier fails as
    # numpy's indexing does, not with a read past the array.
    r = record((1.0, 2.0, 3.0), (10.0, 20.0))
    r.levels = [1.0, 2.0]
    s = pd.Series([5.0, 25.0], index=day.get_as(R.HOURLY)[:2])
    with pytest.raises(IndexError):
        r.compute(day, tier_selector=s)


def test_selector_outside_every_tier(day, python_subprocess):
    # Boundaries that are NaN leave no tier for a finite selector.
    r = record((1.0, 2.0), (NAN,))
    x = variables(0, 0.0, 1.0, day.get_as(R.HOURLY)[:2])
    with pytest.raises(AssertionError, match="^Lookup: \u22651 feasible tier per step$"):
        r.compile(day, 5, True, tier_selector=x)
    with pytest.raises(AssertionError, match="^no variable operand$"):
        r.compile(day, 5, True, tier_selector=pd.Series([1.0, 2.0], index=x.index))
    code = (
        "import datetime as dt, numpy as np\n"
        "import zedozevaza.bindings._engine as e\n"
        "tz = e.timezone_from_str('UTC')\n"
        "tl = e.Timeline.build(tz=tz, start_time=dt.datetime(2024, 1, 1, tzinfo=tz),"
        " end_time=dt.datetime(2024, 1, 1, 1, tzinfo=tz), holidays=[])\n"
        "r = e.Lookup(tier_selector=e.Dataset(id='s', resolution='hourly', unit='kW'), levels=[1.0, 2.0],"
        " boundaries=[float('nan')], unit='SEK', output=e.Dataset(id='o', resolution='hourly', unit='SEK'))\n"
        "x = e.VariableSeries.continuous(0, np.zeros(1), np.ones(1), tl.get_as(e.Resolution.HOURLY))\n"
        "try:\n    r.compile(tl, 0, True, tier_selector=x)\nexcept ValueError as err:\n    print(err)\n"
    )
    out = python_subprocess(code, "-O")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "lb and ub must be finite"


TIERS = [((4.0, 1.5, 7.0, 0.25), (-3.0, 2.0, 6.5)), ((0.0, 10.0), (0.0,)), ((5.0, 6.0, 7.0), (1.0, 1.5))]
WINDOWS = {
    "spring": ((2024, 3, 30, 18), (2024, 3, 31, 12)),
    "autumn": ((2024, 10, 26, 18), (2024, 10, 27, 12)),
}


def off_boundaries(rng, n, boundaries):
    """Selector values that lie inside tiers, never on a boundary."""
    values = np.round(rng.uniform(-8, 12, n), 3)
    on = np.isin(values, boundaries)
    values[on] += 0.0005
    return values


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("tiers", range(len(TIERS)))
@pytest.mark.parametrize("spread", [0.0, 0.5, 5.0, None])
def test_equals_the_literal_form_and_the_model_optimum_is_compute(window, tiers, spread):
    tl = timeline(*WINDOWS[window])
    index = tl.get_as(R.QUARTER_HOURLY)
    levels, boundaries = TIERS[tiers]
    r = record(levels, boundaries, "quarter_hourly")
    rng = np.random.default_rng(tiers)
    data = pd.Series(off_boundaries(rng, len(index), boundaries), index=index)
    # Bounds around the data: a point, narrow, wide, or the model's wide input bounds.
    if spread is not None:
        x = variables(
            300, data - spread * rng.random(len(index)), data + spread * rng.random(len(index)), index
        )
        assert same_block(r.compile(tl, 1000, True, tier_selector=x), ref.lookup_compile(r, 1000, x))
    for minimise in (True, False):
        model = Model()
        if spread is None:
            x = fixed_inputs(model, data.to_numpy(), index, bound=20.0)
        else:
            x = variables(
                model.h.getNumCol(),
                data - spread * rng.random(len(index)),
                data + spread * rng.random(len(index)),
                index,
            )
            model.add_columns(x)
            model.fix(x, data.to_numpy())
        block = r.compile(tl, model.h.getNumCol(), minimise, tier_selector=x)
        assert_optimum(model, block, r.compute(tl, tier_selector=data), minimise=minimise)


def test_selector_on_a_boundary_takes_either_tier_in_a_model(day):
    # compute puts a value on a boundary in the upper tier; the model's tiers
    # are closed, so the optimiser may take the cheaper one.
    index = day.get_as(R.HOURLY)[:1]
    assert record().compute(day, tier_selector=pd.Series([10.0], index=index)).tolist() == [2.0]
    for minimise, level in ((True, 1.0), (False, 2.0)):
        model = Model()
        x = fixed_inputs(model, [10.0], index)
        block = record().compile(day, model.h.getNumCol(), True, tier_selector=x)
        model.add_block(block)
        assert model.optimise(block.output, minimise).tolist() == pytest.approx([level])

"""Resample: worked examples, the literal form, and the compiled model's
optimum against compute."""

import datetime as dt

import numpy as np
import pandas as pd
import pytest
from identity import assert_optimum, fixed_inputs
from reference import functions as ref
from reference.period_support import Model, same_block, same_series, timeline

import zedozevaza.bindings._engine as e


class SubclassTimeline(e.Timeline):
    """Its methods may be overridden, so the records call them through the instance."""


def record(source, target, unit="kWh"):
    return e.Resample(
        input=e.Dataset(id="in", resolution=source, unit=unit),
        resolution=target,
        output=e.Dataset(id="out", resolution=target, unit=unit),
    )


def on_periods(tl, resolution, values):
    index = tl.get_as(e.Resolution(resolution))
    return pd.Series(np.broadcast_to(np.asarray(values, float), len(index)).copy(), index=index, name="in")


def shares(*runs):
    """Per target period the share of its input period, as (count, steps, period steps) runs."""
    return np.concatenate([np.full(n, steps / total) for n, steps, total in runs])


# (window, source, target, unit, input values per source period, expected per target period)
EXAMPLES = {
    "31-day month, no clock change": (
        ((2024, 1, 1), (2024, 2, 1)),
        "monthly",
        "daily",
        "kWh",
        [2976.0],
        2976.0 * shares((31, 96, 2976)),
    ),
    "spring change: the short day has 92 of 2972 steps": (
        ((2024, 3, 1), (2024, 4, 1)),
        "monthly",
        "daily",
        "kWh",
        [500.0],
        500.0 * shares((30, 96, 2972), (1, 92, 2972)),
    ),
    "autumn change: the long day has 100 of 2980 steps": (
        ((2024, 10, 1), (2024, 11, 1)),
        "monthly",
        "daily",
        "kWh",
        [500.0],
        500.0 * shares((26, 96, 2980), (1, 100, 2980), (4, 96, 2980)),
    ),
    "window cut on the 21st: the cut month's amount spreads over its ten days": (
        ((2024, 4, 21), (2024, 5, 3)),
        "monthly",
        "daily",
        "kWh",
        [70.0, 30.0],
        np.concatenate([70.0 * shares((10, 96, 960)), 30.0 * shares((2, 96, 192))]),
    ),
    "a rate is copied to every hour": (
        ((2024, 1, 30), (2024, 2, 2)),
        "monthly",
        "hourly",
        "SEK_per_kWh",
        [0.5, 0.75],
        np.concatenate([np.full(48, 0.5), np.full(24, 0.75)]),
    ),
    "days to quarter hours, the short day": (
        ((2024, 3, 30), (2024, 4, 1)),
        "daily",
        "quarter_hourly",
        "kWh",
        [96.0, 92.0],
        np.concatenate([96.0 * shares((96, 1, 96)), 92.0 * shares((92, 1, 92))]),
    ),
    "days to quarter hours, the long day": (
        ((2024, 10, 27), (2024, 10, 28)),
        "daily",
        "quarter_hourly",
        "kWh",
        [7.0],
        7.0 * shares((100, 1, 100)),
    ),
    "a week beginning on Monday the 29th takes its month's share": (
        ((2024, 4, 1), (2024, 5, 13)),
        "monthly",
        "weekly",
        "kWh",
        [2880.0, 1200.0],
        np.concatenate([2880.0 * shares((5, 672, 2880)), 1200.0 * shares((1, 672, 1152))]),
    ),
}


@pytest.mark.parametrize("name", EXAMPLES)
@pytest.mark.parametrize("cls", [e.Timeline, SubclassTimeline])
def test_worked_examples(name, cls):
    (start, end), source, target, unit, values, expected = EXAMPLES[name]
    tl = timeline(start, end, cls=cls)
    r = record(source, target, unit)
    got = r.compute(tl, input=on_periods(tl, source, values))
    pd.testing.assert_index_equal(got.index, tl.get_as(e.Resolution(target)))
    np.testing.assert_array_equal(got.to_numpy(), expected, strict=True)
    if not e.Unit(unit).is_rate() and target != "weekly":
        # Input periods inside the window keep their amount.
        assert got.sum() == pytest.approx(sum(values), rel=1e-12)


def test_cut_first_period_sums_to_its_amount():
    tl = timeline((2024, 4, 21), (2024, 5, 3))
    got = record("monthly", "daily").compute(tl, input=on_periods(tl, "monthly", [70.0, 30.0]))
    assert got.iloc[:10].sum() == pytest.approx(70.0, rel=1e-15)
    assert np.all(got.iloc[:10] == 7.0)


def test_compiled_rate_copies_the_month_column():
    tl = timeline((2024, 1, 31), (2024, 2, 2))
    r = record("monthly", "hourly", "SEK_per_kWh")
    x = e.VariableSeries.continuous(
        7, np.array([1.0, 2.0]), np.array([3.0, 4.0]), tl.get_as(e.Resolution.MONTHLY)
    )
    block = r.compile(tl, 40, True, input=x)
    assert block.output.cols.tolist() == list(range(40, 88))
    np.testing.assert_array_equal(block.output.lb, np.repeat([1.0, 2.0], 24))
    np.testing.assert_array_equal(block.output.ub, np.repeat([3.0, 4.0], 24))
    eqs = block.equalities
    assert eqs.cols.tolist() == [c for t in range(48) for c in (40 + t, 7 + t // 24)]
    assert eqs.coefs.tolist() == [1.0, -1.0] * 48
    assert eqs.rhs.tolist() == [0.0] * 48
    assert block.auxiliaries == () and block.inequalities is None
    assert block.next_available_col == 88


def test_compiled_amount_carries_the_day_shares():
    tl = timeline((2024, 10, 26), (2024, 10, 28))
    r = record("daily", "quarter_hourly")
    x = e.VariableSeries.continuous(
        0, np.array([0.0, 0.0]), np.array([96.0, 100.0]), tl.get_as(e.Resolution.DAILY)
    )
    block = r.compile(tl, 2, False, input=x)
    want = np.concatenate([np.full(96, 1 / 96), np.full(100, 1 / 100)])
    np.testing.assert_array_equal(block.equalities.coefs[1::2], -want)
    np.testing.assert_array_equal(
        block.output.ub, np.concatenate([np.full(96, 96.0), np.full(100, 100.0)]) * want
    )


# Pairs of resolutions and units; windows across each clock change.
PAIRS = [
    ("monthly", "daily", "kWh"),
    ("hourly", "quarter_hourly", "kWh"),
    ("daily", "hourly", "kW"),
    ("monthly", "weekly", "kWh"),
    ("yearly", "monthly", "SEK"),
    ("weekly", "daily", "hours"),
]
WINDOWS = {
    "spring": ((2024, 3, 20, 6), (2024, 4, 9)),
    "autumn": ((2024, 10, 18), (2024, 11, 6, 13, 45)),
    "year": ((2024, 1, 1), (2025, 1, 1)),
}


@pytest.mark.parametrize("window", ["spring", "autumn"])
@pytest.mark.parametrize("source,target,unit", PAIRS)
@pytest.mark.parametrize("cls", [e.Timeline, SubclassTimeline])
def test_equals_the_literal_form(window, source, target, unit, cls):
    tl = timeline(*WINDOWS[window], cls=cls)
    r = record(source, target, unit)
    rng = np.random.default_rng(3)
    data = on_periods(tl, source, rng.normal(size=len(tl.get_as(e.Resolution(source)))))
    pd.testing.assert_series_equal(r.compute(tl, input=data), ref.resample_compute(r, tl, data))
    pd.testing.assert_series_equal(r._amount_scale(tl), ref.amount_scale(r, tl))
    x = e.VariableSeries.continuous(
        5, data.to_numpy() - 1, data.to_numpy() + rng.random(len(data)), data.index
    )
    assert same_series(r._forward_fill(tl, x), ref.forward_fill(r, tl, x))
    assert same_block(r.compile(tl, 1000, True, input=x), ref.resample_compile(r, tl, 1000, x))


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("source,target,unit", PAIRS)
@pytest.mark.parametrize("minimise", [True, False])
def test_model_optimum_is_compute(window, source, target, unit, minimise):
    tl = timeline(*WINDOWS[window])
    r = record(source, target, unit)
    rng = np.random.default_rng(11)
    data = on_periods(tl, source, rng.uniform(-50, 150, len(tl.get_as(e.Resolution(source)))))
    model = Model()
    x = fixed_inputs(model, data.to_numpy(), data.index)
    block = r.compile(tl, model.h.getNumCol(), minimise, input=x)
    # An equality form: exact whichever way the objective pushes.
    assert_optimum(model, block, r.compute(tl, input=data), minimise=minimise)


def test_target_before_the_input_is_nan():
    tl = timeline((2024, 1, 30), (2024, 2, 2))
    data = pd.Series([10.0], index=tl.get_as(e.Resolution.MONTHLY)[1:])
    got = record("monthly", "daily").compute(tl, input=data)
    assert np.isnan(got.iloc[:2]).all() and (got.iloc[2:] == 10.0).all()


def test_nan_and_empty_windows():
    tl = timeline((2024, 1, 30), (2024, 2, 2))
    got = record("monthly", "daily").compute(tl, input=on_periods(tl, "monthly", np.nan))
    assert len(got) == 3 and got.isna().all()
    empty = timeline((2024, 1, 30), (2024, 1, 30))
    r = record("monthly", "daily")
    source = empty.get_as(e.Resolution.MONTHLY)
    assert len(r.compute(empty, input=pd.Series([], index=source, dtype=float))) == 0
    block = r.compile(empty, 9, True, input=e.VariableSeries.continuous(0, np.zeros(0), np.zeros(0), source))
    assert len(block.output.cols) == 0 and len(block.equalities.rhs) == 0


@pytest.mark.parametrize("window", sorted(WINDOWS))
@pytest.mark.parametrize("source,target,unit", PAIRS)
@pytest.mark.parametrize(
    "label_shift", [dt.timedelta(0), dt.timedelta(minutes=15)], ids=["starts", "first-step"]
)
def test_input_holding_some_periods_compiles_the_targets_that_have_a_value(
    window, source, target, unit, label_shift
):
    # A time selection keeps some input periods; on data the others are NaN,
    # and so are the target periods that begin in them. A held period may be
    # labelled by a later step of it than its start.
    tl = timeline(*WINDOWS[window])
    r = record(source, target, unit)
    rng = np.random.default_rng(5)
    starts = tl.get_as(e.Resolution(source))
    data = on_periods(tl, source, rng.uniform(-50, 150, len(starts)))
    held = np.arange(len(starts)) % 2 == (len(starts) > 1)  # with one period, all of it
    computed = r.compute(tl, input=data.where(held))
    model = Model()
    labels = starts[held] + label_shift if held.sum() < len(starts) else starts[held]
    x = fixed_inputs(model, data.to_numpy()[held], labels)
    block = r.compile(tl, model.h.getNumCol(), False, input=x)
    assert block.output.index.equals(computed.dropna().index)
    assert_optimum(model, block, computed.dropna(), minimise=False)


@pytest.mark.parametrize(
    "rows",
    [
        lambda idx: idx[::-1],  # not in time order
        lambda idx: idx.append(pd.DatetimeIndex([idx[-1] + dt.timedelta(days=40)])),  # a row past the window
        lambda idx: idx.tz_convert("UTC").tz_localize(None),  # naive stamps
    ],
)
def test_compile_refuses_rows_that_are_not_the_input_periods(rows):
    tl = timeline((2024, 1, 15), (2024, 4, 2))
    index = rows(tl.get_as(e.Resolution.MONTHLY))
    x = e.VariableSeries.continuous(0, np.zeros(len(index)), np.ones(len(index)), index)
    with pytest.raises(
        ValueError,
        match=r"^Resample input 'in' must be indexed by the window's monthly period "
        r"starts, one row per period in time order \(got \d+ rows for 4 periods\)$",
    ):
        record("monthly", "daily").compile(tl, 0, True, input=x)


def test_argument_checks():
    tl = timeline((2024, 1, 1), (2024, 1, 3))
    r = record("daily", "hourly")
    vs_name = "zedozevaza.bindings._engine.VariableSeries"
    with pytest.raises(AssertionError, match="^no variable operand$"):
        r.compile(tl, 0, True, input=pd.Series([1.0, 2.0], index=tl.get_as(e.Resolution.DAILY)))
    with pytest.raises(
        TypeError, match=rf"^Argument 'input' has incorrect type \(expected {vs_name}, got float\)$"
    ):
        r._forward_fill(tl, 1.0)
    with pytest.raises(TypeError, match=r"^Argument 'timeline' has incorrect type"):
        r._amount_scale(None)
    with pytest.raises(TypeError, match=r"^Argument 'timeline' has incorrect type"):
        r._forward_fill(
            "tl", e.VariableSeries.continuous(0, np.zeros(2), np.ones(2), tl.get_as(e.Resolution.DAILY))
        )


def test_compile_without_assertions_names_the_input(python_subprocess):
    code = (
        "import datetime as dt, pandas as pd\n"
        "import zedozevaza.bindings._engine as e\n"
        "tz = e.timezone_from_str('UTC')\n"
        "tl = e.Timeline.build(tz=tz, start_time=dt.datetime(2024, 1, 1, tzinfo=tz),"
        " end_time=dt.datetime(2024, 1, 2, tzinfo=tz), holidays=[])\n"
        "r = e.Resample(input=e.Dataset(id='a', resolution='daily', unit='kW'), resolution='hourly',"
        " output=e.Dataset(id='o', resolution='hourly', unit='kW'))\n"
        "try:\n    r.compile(tl, 0, True, input=2.0)\nexcept TypeError as x:\n    print(x)\n"
    )
    out = python_subprocess(code, "-O")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == (
        "Argument 'input' has incorrect type (expected zedozevaza.bindings._engine.VariableSeries, got float)"
    )


def test_count_is_the_nested_function_of_amount_scale():
    seen = []

    class Recording(e.Timeline):
        def group_by(self, series, resolution, agg_func):
            seen.append(agg_func)
            return super().group_by(series, resolution, agg_func)

    tl = timeline((2024, 1, 30), (2024, 2, 2), cls=Recording)
    r = record("monthly", "daily")
    r._amount_scale(tl)
    r._amount_scale(tl)
    assert [f.__qualname__ for f in seen] == ["Resample._amount_scale.<locals>.count"] * 4
    assert seen[0] is seen[1] and seen[0] is not seen[2]  # one function per call
    assert seen[0].__annotations__ == {
        "grouped": "SeriesGroupBy[float, tuple[int, ...]]",
        "return": "pd.Series[float]",
    }


def test_a_subclass_s_internal_methods_apply():
    class Doubled(e.Resample):
        def _amount_scale(self, timeline):
            return super()._amount_scale(timeline) * 2.0

    class Plain(e.Resample):
        pass

    tl = timeline((2024, 10, 26), (2024, 10, 28))
    kw = dict(
        input=e.Dataset(id="in", resolution="daily", unit="kWh"),
        resolution="hourly",
        output=e.Dataset(id="out", resolution="hourly", unit="kWh"),
    )
    base, doubled, plain = e.Resample(**kw), Doubled(**kw), Plain(**kw)
    data = on_periods(tl, "daily", [48.0, 50.0])
    pd.testing.assert_series_equal(doubled.compute(tl, input=data), base.compute(tl, input=data) * 2.0)
    x = e.VariableSeries.continuous(0, np.zeros(2), np.ones(2), data.index)
    assert np.array_equal(
        doubled.compile(tl, 5, True, input=x).equalities.coefs,
        base.compile(tl, 5, True, input=x).equalities.coefs * np.tile([1.0, 2.0], 49),
    )
    assert same_block(plain.compile(tl, 5, True, input=x), base.compile(tl, 5, True, input=x))

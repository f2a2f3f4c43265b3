"""run_pipeline: argument checks, inputs aligned to the timeline, components
run in order on one context with continuous column numbers, and a year of
quarter-hours end to end."""

import datetime

import numpy as np
import pandas as pd
import pytest
from pipeline_helpers import TIMELINE, R, component, ds, loose, lv, series, timeline, variables

import zedozevaza.bindings._engine as e


@pytest.fixture(scope="module")
def day():
    return timeline()


def hours(tl):
    return tl.get_as(R.HOURLY)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda tl: e.run_pipeline([], {}), TypeError, "run_pipeline() needs keyword-only argument timeline"),
        (
            lambda tl: e.run_pipeline([], {}, timeline=None),
            TypeError,
            f"Argument 'timeline' has incorrect type (expected {TIMELINE}, got NoneType)",
        ),
        (
            lambda tl: e.run_pipeline([], {}, timeline=tl, next_available_col="0"),
            TypeError,
            "Argument 'next_available_col' has incorrect type (expected int, got str)",
        ),
        # The column is converted before the timeline is tested.
        (
            lambda tl: e.run_pipeline([], {}, timeline="day", next_available_col=None),
            TypeError,
            "Argument 'next_available_col' has incorrect type (expected int, got NoneType)",
        ),
        (
            lambda tl: e.run_pipeline([], {}, tl),
            TypeError,
            "run_pipeline() takes exactly 2 positional arguments (3 given)",
        ),
        (
            lambda tl: e.run_pipeline([], {}, timeline=tl, other=1),
            TypeError,
            "run_pipeline() got an unexpected keyword argument 'other'",
        ),
        (
            lambda tl: e.run_pipeline([], [], timeline=tl),
            AttributeError,
            "'list' object has no attribute 'items'",
        ),
        (
            lambda tl: e.run_pipeline([], {ds("load"): None}, timeline=tl),
            AttributeError,
            "'NoneType' object has no attribute 'rename'",
        ),
    ],
)
def test_argument_errors(day, call, error, message):
    with pytest.raises(error) as caught:
        call(day)
    assert str(caught.value) == message


def test_options(day):
    ctx = e.run_pipeline(components=[], inputs={}, timeline=day, next_available_col=7.9, assume_convex=[1])
    assert type(ctx) is e.ExecutionContext
    assert (ctx.timeline, ctx.next_available_col, ctx.all_series, ctx.function_blocks, ctx.assume_convex) == (
        day,
        7,
        {},
        [],
        True,
    )


def test_series_inputs_are_aligned(day):
    starts = hours(day)
    # One period start missing, one timestamp that is no period start, ints.
    index = pd.DatetimeIndex([*starts[:3], *starts[4:], starts[5] + datetime.timedelta(minutes=15)])
    given = pd.Series(np.arange(1, 25), index=index, name="other")
    ctx = e.run_pipeline([], {ds("load"): given}, timeline=day)
    got = ctx.all_series["load"]
    assert got.name == "load" and got.index.equals(starts)
    expected = [float(v) for v in range(1, 24)]
    expected.insert(3, 0.0)
    assert got.tolist() == expected
    assert given.name == "other"  # the caller's series is left as it was


def test_variable_inputs_are_relabelled(day):
    naive = pd.date_range("2000-01-01", periods=24, freq="D")
    given = e.VariableSeries(
        cols=np.arange(24, dtype=np.int64),
        lb=np.zeros(24),
        ub=np.arange(24.0),
        is_integer=np.arange(24) % 2 == 0,
        index=naive,
    )
    ctx = e.run_pipeline([], {ds("load"): given}, timeline=day, next_available_col=24)
    got = ctx.all_series["load"]
    assert type(got) is e.VariableSeries and got.index.equals(hours(day))
    for field in ("cols", "lb", "ub", "is_integer"):
        assert np.array_equal(getattr(got, field), getattr(given, field))


@pytest.mark.parametrize(
    "dataset, cols, next_col, message",
    [
        (ds("load", "hourly"), 96, 96, "dataset 'load': 96 variables but the timeline has 24 hourly periods"),
        (ds("peak", "daily", "kW"), 0, 0, "dataset 'peak': 0 variables but the timeline has 1 daily periods"),
        (
            ds("load", "quarter_hourly"),
            96,
            0,
            "next_available_col (0) must be greater than max col in VariableSeries 'load' (95)",
        ),
    ],
)
def test_variable_input_errors(day, dataset, cols, next_col, message):
    given = variables(0, pd.date_range("2025-01-01", periods=cols, freq="15min", tz="UTC"))
    with pytest.raises(ValueError) as caught:
        e.run_pipeline([], {dataset: given}, timeline=day, next_available_col=next_col)
    assert str(caught.value) == message


def test_a_later_input_with_the_same_id_replaces(day):
    first, second = series(np.zeros(24), hours(day)), series(np.ones(24), hours(day))
    ctx = e.run_pipeline([], {ds("load"): first, ds("load", unit="kW"): second}, timeline=day)
    assert list(ctx.all_series) == ["load"] and ctx.all_series["load"].tolist() == [1.0] * 24


def test_column_numbers_continue_across_functions_and_components(day):
    idx = hours(day)
    load, price = variables(0, idx, 0.0, 10.0), series(np.full(24, 0.5), idx)
    first = component(
        [
            e.Multiply(
                left=ds("load"), right=ds("price", unit="SEK_per_kWh"), output=ds("energy", unit="SEK")
            ),
            e.Constant(value=lv(2.0, "SEK"), resolution="hourly", output=ds("fee", unit="SEK")),
            e.Add(inputs=[ds("energy", unit="SEK"), ds("fee", unit="SEK")], output=ds("cost", unit="SEK")),
        ],
        [ds("load"), ds("price", unit="SEK_per_kWh")],
    )
    second = loose(
        e.Subtract(left=ds("cost", unit="SEK"), right=lv(1.0, "SEK"), output=ds("net", unit="SEK")),
        e.Divide(numerator=ds("net", unit="SEK"), denominator=lv(0.5, "%"), output=ds("gross", unit="SEK")),
    )
    ctx = e.run_pipeline(
        [first, second],
        {ds("load"): load, ds("price", unit="SEK_per_kWh"): price},
        timeline=day,
        next_available_col=24,
    )
    outputs = [b.output for b in ctx.function_blocks]
    assert [o.cols.tolist() for o in outputs] == [list(range(s, s + 24)) for s in (24, 48, 72, 96)]
    assert ctx.next_available_col == 120
    assert [ctx.all_series[k] for k in ("energy", "cost", "net", "gross")] == outputs
    # The constant is data whatever its neighbours are.
    assert type(ctx.all_series["fee"]) is pd.Series and ctx.all_series["fee"].name == "fee"
    np.testing.assert_array_equal(outputs[0].ub, np.full(24, 5.0))
    np.testing.assert_array_equal(outputs[3].lb, np.full(24, 2.0))


def test_components_share_one_context(day):
    idx = hours(day)
    load = series(np.arange(24.0), idx)
    first = loose(
        e.Add(inputs=[ds("load"), lv(1.0)], output=ds("a")), e.Add(inputs=[ds("a"), lv(1.0)], output=ds("b"))
    )
    # The second component reads the first's output and replaces one.
    second = loose(e.Multiply(left=ds("b"), right=lv(2.0, "%"), output=ds("a")))
    ctx = e.run_pipeline([first, second], {ds("load"): load}, timeline=day)
    assert list(ctx.all_series) == ["load", "a", "b"]
    assert ctx.all_series["a"].tolist() == [(v + 2.0) * 2.0 for v in range(24)]
    assert ctx.all_series["a"].name == "a"


def test_a_component_without_dataset_operands(day):
    fee = component(
        [e.Constant(value=lv(125.0, "SEK"), resolution="daily", output=ds("cost", "daily", "SEK"))]
    )
    ctx = e.run_pipeline([fee], {}, timeline=day)
    assert ctx.all_series["cost"].tolist() == [125.0] and ctx.function_blocks == []


def test_an_unknown_operand_is_a_key_error(day):
    with pytest.raises(KeyError) as caught:
        e.run_pipeline(
            [loose(e.Add(inputs=[ds("load"), ds("missing")], output=ds("o")))],
            {ds("load"): series(np.zeros(24), hours(day))},
            timeline=day,
        )
    assert caught.value.args == ("missing",)


def test_an_empty_window():
    empty = timeline((2025, 1, 1), (2025, 1, 1))
    idx = empty.get_as(R.HOURLY)
    assert len(idx) == 0
    fns = loose(
        e.Multiply(left=ds("load"), right=lv(0.5, "SEK_per_kWh"), output=ds("energy", unit="SEK")),
        e.Add(inputs=[ds("energy", unit="SEK"), lv(1.0, "SEK")], output=ds("cost", unit="SEK")),
    )
    ctx = e.run_pipeline([fns], {ds("load"): pd.Series([], dtype=float)}, timeline=empty)
    assert ctx.all_series["cost"].tolist() == []
    ctx = e.run_pipeline([fns], {ds("load"): variables(0, idx)}, timeline=empty, next_available_col=3)
    assert [len(b.output.cols) for b in ctx.function_blocks] == [0, 0] and ctx.next_available_col == 3


# ---- a year of quarter-hours ------------------------------------------------------------

QH = "quarter_hourly"
SEK_MONTHLY = ds("monthly_energy", "monthly", "SEK")


def energy_component():
    """Energy in kWh times a time-of-use rate plus energy tax, with VAT and a
    small rebate per step, summed per month, plus a fixed monthly fee."""
    load, rate = ds("load", QH), ds("rate", QH, "SEK_per_kWh")
    return component(
        [
            e.Add(inputs=[rate, lv(0.439, "SEK_per_kWh")], output=ds("price", QH, "SEK_per_kWh")),
            e.Multiply(left=load, right=ds("price", QH, "SEK_per_kWh"), output=ds("energy", QH, "SEK")),
            e.Multiply(left=ds("energy", QH, "SEK"), right=lv(1.25, "%"), output=ds("gross", QH, "SEK")),
            e.Subtract(left=ds("gross", QH, "SEK"), right=lv(0.002, "SEK"), output=ds("net", QH, "SEK")),
            e.Aggregate(
                input=ds("net", QH, "SEK"),
                resolution="monthly",
                aggregation_function="sum",
                output=SEK_MONTHLY,
            ),
            e.Constant(value=lv(125.0, "SEK"), resolution="monthly", output=ds("fee", "monthly", "SEK")),
            e.Add(inputs=[SEK_MONTHLY, ds("fee", "monthly", "SEK")], output=ds("cost", "monthly", "SEK")),
        ],
        [load, rate],
        timezone="Europe/Stockholm",
    )


def time_of_use_rate(index):
    """1.20 SEK/kWh on weekdays 06-22 from November to March, 0.45 otherwise."""
    local = index.tz_convert("Europe/Stockholm")
    peak = (
        local.month.isin([1, 2, 3, 11, 12]) & (local.day_of_week < 5) & (local.hour >= 6) & (local.hour < 22)
    )
    return pd.Series(np.where(peak, 1.20, 0.45), index=index)


def test_a_year_of_quarter_hours_end_to_end():
    tl = timeline((2025, 1, 1), (2026, 1, 1), "Europe/Stockholm")
    steps = tl.get_as(R.QUARTER_HOURLY)
    assert len(steps) == 35040
    # The data arrive indexed in UTC, as a metering service sends them.
    utc = pd.date_range(steps[0], periods=len(steps), freq="15min").tz_convert("UTC")
    load = pd.Series(np.random.default_rng(7).gamma(2.0, 0.15, len(utc)), index=utc)
    rate = time_of_use_rate(utc)
    ctx = e.run_pipeline(
        [energy_component()], {ds("load", QH): load, ds("rate", QH, "SEK_per_kWh"): rate}, timeline=tl
    )

    # The same tariff written out in pandas: per step, then per local month.
    per_step = (load * (rate + 0.439)) * 1.25 - 0.002
    net = ctx.all_series["net"]
    assert net.name == "net" and net.index.equals(steps)
    np.testing.assert_array_equal(net.to_numpy(), per_step.to_numpy())
    per_month = per_step.tz_convert(steps.tz).resample("MS").sum() + 125.0
    cost = ctx.all_series["cost"]
    assert (
        cost.name == "cost" and cost.index.equals(tl.get_as(R.MONTHLY)) and cost.index.equals(per_month.index)
    )
    assert [t.month for t in cost.index] == list(range(1, 13))
    np.testing.assert_allclose(cost.to_numpy(), per_month.to_numpy(), rtol=1e-12, atol=0.0)
    fee = ctx.all_series["fee"]
    assert fee.index.equals(cost.index) and (fee == 125.0).all()


class Unchecked(e.VariableSeries):
    def __post_init__(self):
        pass


def bad_inputs(tl):
    idx = hours(tl)
    n = len(idx)
    load, price = ds("load"), ds("price", unit="SEK_per_kWh")
    good_vs = variables(0, idx, 0.0, 5.0)
    return [
        # inputs, next column, exception, message (None: any text)
        (
            {
                load: Unchecked(
                    cols=np.arange(n, dtype=np.int32),
                    lb=np.zeros(n),
                    ub=np.ones(n),
                    is_integer=np.zeros(n, bool),
                    index=idx,
                ),
                price: series(np.ones(n), idx),
            },
            n,
            ValueError,
            "array must be int64, got int32",
        ),
        ({load: good_vs, price: pd.Series(["x"] * n, index=idx)}, n, ValueError, None),
        ({load: series(np.ones(n), idx), price: pd.Series(["x"] * n, index=idx)}, 0, TypeError, None),
        (
            {load: 3.0, price: series(np.ones(n), idx)},
            0,
            AttributeError,
            "'float' object has no attribute 'rename'",
        ),
        ({"load": series(np.ones(n), idx)}, 0, AttributeError, "'str' object has no attribute 'resolution'"),
        (
            {load: good_vs, price: series(np.ones(n), idx)},
            None,
            TypeError,
            "Argument 'next_available_col' has incorrect type (expected int, got NoneType)",
        ),
    ]


@pytest.mark.parametrize("case", range(6))
def test_bad_input_gives_clear_errors(day, case):
    inputs, next_col, error, message = bad_inputs(day)[case]
    fns = loose(
        e.Multiply(left=ds("load"), right=ds("price", unit="SEK_per_kWh"), output=ds("c", unit="SEK"))
    )
    with pytest.raises(error) as caught:
        e.run_pipeline([fns], inputs, timeline=day, next_available_col=next_col)
    if message is not None:
        assert str(caught.value) == message


@pytest.mark.parametrize(
    "price, kept",
    [
        (
            lambda idx: series(np.where(np.arange(24) == 5, np.nan, 1.0), idx),
            [h for h in range(24) if h != 5],
        ),
        (lambda idx: pd.Series([None] * 24, index=idx, dtype=object), []),
    ],
    ids=["one-price-missing", "no-price"],
)
@pytest.mark.parametrize(
    "record",
    [
        lambda: e.Multiply(
            left=ds("load"), right=ds("price", unit="SEK_per_kWh"), output=ds("c", unit="SEK")
        ),
        lambda: e.Subtract(left=ds("load"), right=ds("price", unit="kWh"), output=ds("c")),
    ],
    ids=["multiply", "subtract"],
)
def test_data_without_a_value_leaves_its_step_out_of_a_run(day, price, kept, record):
    # On data the result has no value where the price has none; compiled in a
    # run, the block holds no entry there either, where compile alone refuses
    # the NaN it is given.
    idx = hours(day)
    fn = record()
    prices = price(idx)
    price_ds = fn.right
    inputs = {ds("load"): variables(0, idx, 0.0, 5.0), price_ds: prices}
    ctx = e.run_pipeline([loose(fn)], inputs, timeline=day, next_available_col=len(idx))
    (block,) = ctx.function_blocks
    assert list(block.output.index) == [idx[h] for h in kept]
    computed = fn.compute(day, left=pd.Series(1.0, index=idx), right=prices)
    assert list(computed.dropna().index) == [idx[h] for h in kept]
    with pytest.raises(ValueError, match="lb and ub must be finite"):
        fn.compile(day, len(idx), True, left=inputs[ds("load")], right=prices)


class Block(e.FunctionBlock):
    pass


class Peak:
    """A function record of another kind: the run needs only its interface."""

    type = "peak"

    def __init__(self, input, output):
        self.input, self.output = input, output

    def input_operands(self):
        return {"input": self.input, "unused": None}

    def compute(self, timeline, *, input):
        return input.cummax()

    def compile(self, timeline, next_available_col, assume_convex, *, input):
        out = variables(next_available_col, input.index, 0.0, 1.0)
        aux = variables(next_available_col + len(out.cols), input.index[:2], 0.0, 1.0)
        return Block(output=out, auxiliaries=(aux,))


def test_records_of_any_kind_plug_in(day):
    idx = hours(day)
    fns = loose(Peak(ds("load"), ds("peak")), e.Add(inputs=[ds("peak"), lv(1.0)], output=ds("o")))
    ctx = e.run_pipeline([fns], {ds("load"): series(np.arange(24.0)[::-1], idx)}, timeline=day)
    assert ctx.all_series["peak"].name == "peak" and ctx.all_series["o"].tolist() == [24.0] * 24
    ctx = e.run_pipeline([fns], {ds("load"): variables(0, idx)}, timeline=day, next_available_col=24)
    assert [type(b) for b in ctx.function_blocks] == [Block, e.FunctionBlock]
    assert ctx.function_blocks[1].output.cols[0] == 50 and ctx.next_available_col == 74


class Shifted(e.Timeline):
    """A timeline whose own methods the run must use."""

    calls = []

    def get_as(self, resolution):
        Shifted.calls.append(("get_as", resolution))
        return super().get_as(resolution)

    def align_dataset(self, series, resolution):
        Shifted.calls.append(("align_dataset", series.name))
        return super().align_dataset(series, resolution) + 1.0


def test_a_timeline_subclass_keeps_its_methods():
    tl = Shifted.build(
        tz=e.timezone_from_str("UTC"),
        start_time=datetime.datetime(2025, 1, 1, tzinfo=datetime.UTC),
        end_time=datetime.datetime(2025, 1, 2, tzinfo=datetime.UTC),
        holidays=[],
    )
    idx = tl.get_as(R.HOURLY)
    Shifted.calls.clear()
    fns = loose(e.Constant(value=lv(2.0), resolution="daily", output=ds("fee", "daily")))
    ctx = e.run_pipeline(
        [fns],
        {ds("load"): series(np.zeros(24), idx), ds("v", "daily"): variables(0, idx[:1])},
        timeline=tl,
        next_available_col=1,
    )
    assert ctx.all_series["load"].tolist() == [1.0] * 24
    # align_dataset asks get_as itself; the variables and the constant ask for daily starts.
    assert Shifted.calls == [
        ("align_dataset", "load"),
        ("get_as", R.HOURLY),
        ("get_as", R.DAILY),
        ("get_as", R.DAILY),
    ]


@pytest.mark.parametrize("fields", [{"cols": 5}, {"cols": None}], ids=["int-cols", "none-cols"])
def test_variable_block_whose_fields_are_not_arrays(day, fields):
    # The length of each field is taken on its own, so an unsized one raises
    # its TypeError instead of the next call running with it pending.
    n = len(hours(day))
    given = {
        "cols": np.arange(n),
        "lb": np.zeros(n),
        "ub": np.ones(n),
        "is_integer": np.zeros(n, bool),
        "index": hours(day),
        **fields,
    }
    fns = loose(e.Multiply(left=ds("load"), right=lv(2.0, "SEK_per_kWh"), output=ds("c", unit="SEK")))
    with pytest.raises(TypeError, match=r"object of type '(int|NoneType)' has no len\(\)"):
        e.run_pipeline([fns], {ds("load"): Unchecked(**given)}, timeline=day, next_available_col=n)

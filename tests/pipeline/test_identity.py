"""What makes compile worth having: with the inputs as real HiGHS columns
fixed to the data by equality rows, the solved output columns of every
compiled function equal what compute gives on the same data."""

import numpy as np
import pytest
from pipeline_helpers import Model, R, assert_values_close, ds, loose, lv, series, timeline, variables

import zedozevaza.bindings._engine as e

A, B, C = ds("a"), ds("b"), ds("c")
EVENINGS = {"type": "time_of_day", "from_time": "17:00:00", "to_time": "21:00:00"}
MORNINGS = {"type": "time_of_day", "from_time": "06:00:00", "to_time": "12:00:00"}


# name: (functions, the datasets given as variables)
CASES = {
    "add var+data+level": ([e.Add(inputs=[A, B, lv(3.5)], output=ds("o"))], [A]),
    "add data+var+var": ([e.Add(inputs=[C, A, B], output=ds("o"))], [A, B]),
    "add twelve": ([e.Add(inputs=[A, B, C, lv(-1.0)] * 3, output=ds("o"))], [B]),
    "subtract var-data": ([e.Subtract(left=A, right=B, output=ds("o"))], [A]),
    "subtract data-var": ([e.Subtract(left=A, right=B, output=ds("o"))], [B]),
    "subtract level-var": ([e.Subtract(left=lv(10.0), right=A, output=ds("o"))], [A]),
    "subtract var-var": ([e.Subtract(left=A, right=B, output=ds("o"))], [A, B]),
    "multiply var*level": ([e.Multiply(left=A, right=lv(-2.5, "%"), output=ds("o"))], [A]),
    "multiply level*var": ([e.Multiply(left=lv(0.8, "%"), right=A, output=ds("o"))], [A]),
    "multiply var*data": (
        [e.Multiply(left=A, right=ds("r", unit="SEK_per_kWh"), output=ds("o", unit="SEK"))],
        [A],
    ),
    "multiply data*var": (
        [e.Multiply(left=ds("r", unit="SEK_per_kWh"), right=A, output=ds("o", unit="SEK"))],
        [A],
    ),
    "divide var/level": ([e.Divide(numerator=A, denominator=lv(0.3, "%"), output=ds("o"))], [A]),
    "divide var/data": ([e.Divide(numerator=A, denominator=ds("d", unit="%"), output=ds("o"))], [A]),
    # A variable operand other than the input: compiled as computed (a clip of
    # data by a variable limit is refused instead, test_clip.py).
    "mask data by var": ([e.Mask(input=B, condition=MORNINGS, replacement=A, output=ds("o"))], [A]),
    "clip var by var": ([e.Clip(input=A, maximum=C, output=ds("o"))], [A, C]),
    "chain": (
        [
            e.Add(
                inputs=[ds("r", unit="SEK_per_kWh"), lv(0.439, "SEK_per_kWh")],
                output=ds("p", unit="SEK_per_kWh"),
            ),
            e.Multiply(left=A, right=ds("p", unit="SEK_per_kWh"), output=ds("energy", unit="SEK")),
            e.Constant(value=lv(0.1, "SEK"), resolution="hourly", output=ds("fee", unit="SEK")),
            e.Add(inputs=[ds("energy", unit="SEK"), ds("fee", unit="SEK")], output=ds("sum", unit="SEK")),
            e.Multiply(left=ds("sum", unit="SEK"), right=lv(1.25, "%"), output=ds("gross", unit="SEK")),
            e.Subtract(left=ds("gross", unit="SEK"), right=ds("b", unit="SEK"), output=ds("net", unit="SEK")),
            e.Divide(numerator=ds("net", unit="SEK"), denominator=lv(4.0, "%"), output=ds("o", unit="SEK")),
        ],
        [A, ds("b", unit="SEK")],
    ),
}


def data_for(functions, rng, index):
    """A random series for every dataset operand that no function produces;
    denominators stay away from zero."""
    produced = {f.output.id for f in functions}
    data = {}
    for f in functions:
        for name, op in f.input_operands().items():
            if isinstance(op, e.Dataset) and op.id not in produced:
                values = rng.uniform(0.5, 3.0, len(index)) * rng.choice([-1.0, 1.0], len(index))
                if name != "denominator":
                    values = rng.normal(0.0, 50.0, len(index))
                data[op] = series(values, index)
    return data


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("case", CASES)
def test_compiled_outputs_equal_computed_values(case, seed):
    functions, as_variables = CASES[case]
    tl = timeline((2025, 3, 24), (2025, 3, 31), "Europe/Stockholm")  # a week with the spring clock change
    index = tl.get_as(R.HOURLY)
    rng = np.random.default_rng(seed)
    data = data_for(functions, rng, index)
    computed = e.run_pipeline([loose(*functions)], data, timeline=tl).all_series

    model, inputs, col = Model(), dict(data), 0
    for dataset in as_variables:
        vs = variables(col, index, -1e4, 1e4)
        model.add_columns(vs)
        inputs[dataset] = vs
        col += len(vs.cols)
    ctx = e.run_pipeline([loose(*functions)], inputs, timeline=tl, next_available_col=col)
    for dataset in as_variables:
        model.fix(ctx.all_series[dataset.id], computed[dataset.id].to_numpy())
    for block in ctx.function_blocks:
        model.add_block(block)
    solution = model.solve()

    compiled = [f.output.id for f in functions if isinstance(ctx.all_series[f.output.id], e.VariableSeries)]
    assert compiled and compiled[-1] == "o"
    for output_id in compiled:
        vs = ctx.all_series[output_id]
        assert_values_close(solution[vs.cols], computed[output_id].to_numpy())


# A subclass of a joining record takes its record's alignment of operands
# that hold different steps: the evening hours a selection kept of the
# variables A, or of the data B (NaN elsewhere, where a clip bounds nothing).
JOINS = {
    "add": (A, lambda cls: cls(inputs=[A, ds("evening")], output=ds("o"))),
    "subtract": (A, lambda cls: cls(left=A, right=ds("evening"), output=ds("o"))),
    "mask": (A, lambda cls: cls(input=A, condition=MORNINGS, replacement=ds("evening"), output=ds("o"))),
    "clip": (B, lambda cls: cls(input=A, maximum=ds("evening"), output=ds("o"))),
}


@pytest.mark.parametrize("join", JOINS)
def test_a_subclass_of_a_joining_record_aligns_its_operands_as_the_record(join):
    record = {"add": e.Add, "subtract": e.Subtract, "mask": e.Mask, "clip": e.Clip}[join]
    subclass = type(f"My{record.__name__}", (record,), {})
    selected, make = JOINS[join]
    functions = [e.Select(input=selected, condition=EVENINGS, output=ds("evening")), make(subclass)]
    tl = timeline((2025, 3, 24), (2025, 3, 27), "Europe/Stockholm")
    index = tl.get_as(R.HOURLY)
    rng = np.random.default_rng(4)
    data = {
        A: series(rng.normal(0.0, 5.0, len(index)), index),
        B: series(rng.normal(0.0, 5.0, len(index)), index),
    }
    computed = e.run_pipeline([loose(*functions)], data, timeline=tl).all_series["o"].dropna()

    model = Model()
    vs = variables(0, index)
    model.add_columns(vs)
    ctx = e.run_pipeline([loose(*functions)], {**data, A: vs}, timeline=tl, next_available_col=len(index))
    model.fix(ctx.all_series["a"], data[A].to_numpy())
    for block in ctx.function_blocks:
        model.add_block(block)
    solution = model.solve()
    output = ctx.all_series["o"]
    assert output.index.equals(computed.index)
    assert_values_close(solution[output.cols], computed.to_numpy())

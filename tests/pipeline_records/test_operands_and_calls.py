import inspect

import pytest

import zedozevaza.bindings._engine as engine


def ds(id, resolution="hourly", unit="kW"):
    return engine.Dataset(id=id, resolution=resolution, unit=unit)


def lv(value, unit="kW"):
    return engine.Level(value=value, unit=unit)


def test_input_operands_keys_and_values():
    a, b, c = ds("a"), ds("b"), lv(2.0)
    cases = [
        (engine.Constant(value=lv(1.0), resolution="hourly", output=ds("o")), {}),
        (engine.Add(inputs=[a, c, b], output=ds("o")), {"input_0": a, "input_1": c, "input_2": b}),
        (engine.Subtract(left=a, right=c, output=ds("o")), {"left": a, "right": c}),
        (
            engine.Multiply(left=c, right=ds("h", unit="hours"), output=ds("o", unit="kWh")),
            {"left": c, "right": ds("h", unit="hours")},
        ),
        (
            engine.Divide(numerator=a, denominator=b, output=ds("o", unit="%")),
            {"numerator": a, "denominator": b},
        ),
        (
            engine.Aggregate(
                input=a, resolution="daily", aggregation_function="max", output=ds("o", "daily")
            ),
            {"input": a},
        ),
        (
            engine.Resample(input=ds("m", "monthly"), resolution="daily", output=ds("o", "daily")),
            {"input": ds("m", "monthly")},
        ),
        (engine.Select(input=a, condition={"type": "month", "months": [1]}, output=ds("o")), {"input": a}),
        (
            engine.Mask(input=a, condition={"type": "month", "months": [1]}, replacement=c, output=ds("o")),
            {"input": a, "replacement": c},
        ),
        (engine.Clip(input=a, maximum=c, output=ds("o")), {"input": a, "minimum": None, "maximum": c}),
        (engine.Clip(input=a, minimum=b, output=ds("o")), {"input": a, "minimum": b, "maximum": None}),
        (
            engine.Lookup(tier_selector=a, levels=[1.0, 2.0], boundaries=[5.0], unit="kW", output=ds("o")),
            {"tier_selector": a},
        ),
    ]
    for record, expected in cases:
        got = record.input_operands()
        assert type(got) is dict
        assert list(got.items()) == list(expected.items())
        # Operands are the record's own objects.
        assert all(got[k] is v for k, v in zip(got, record.input_operands().values()))


def test_add_keys_count_in_decimal_from_zero():
    inputs = [ds(f"d{i}") for i in range(12)]
    keys = list(engine.Add(inputs=inputs, output=ds("o")).input_operands())
    assert keys == [f"input_{i}" for i in range(12)]
    assert keys[10] == "input_10"


def test_input_operands_is_a_new_mapping_each_call():
    record = engine.Subtract(left=ds("a"), right=ds("b"), output=ds("o"))
    first = record.input_operands()
    first["left"] = None
    first["extra"] = 1
    assert record.input_operands() == {"left": ds("a"), "right": ds("b")}
    assert record.left == ds("a")


def test_records_satisfy_the_function_interface():
    record = engine.Clip(input=ds("a"), maximum=lv(5.0), output=ds("o"))
    for member in ("type", "output", "input_operands", "compute", "compile"):
        assert hasattr(record, member)
    assert record.output == ds("o")


# Parameter lists of compute/compile as the execution context calls them.
SIGNATURES = {
    ("Constant", "compute"): "(self, timeline: 'Timeline') -> 'pd.Series'",
    (
        "Constant",
        "compile",
    ): "(self, _timeline: 'Timeline', _next_available_col: 'int', _assume_convex: 'bool', "
    "**_inputs: 'VariableSeries | pd.Series | float') -> 'FunctionBlock'",
    ("Add", "compute"): "(self, _timeline: 'Timeline', **inputs: 'pd.Series | float') -> 'pd.Series'",
    (
        "Subtract",
        "compile",
    ): "(self, _timeline: 'Timeline', next_available_col: 'int', _assume_convex: 'bool', *, "
    "left: 'VariableSeries | pd.Series | float', right: 'VariableSeries | pd.Series | float')"
    " -> 'FunctionBlock'",
    ("Aggregate", "compute"): "(self, timeline: 'Timeline', *, input: 'pd.Series') -> 'pd.Series'",
    (
        "Aggregate",
        "compile",
    ): "(self, timeline: 'Timeline', next_available_col: 'int', assume_convex: 'bool', *, "
    "input: 'VariableSeries | pd.Series | float') -> 'FunctionBlock'",
    (
        "Resample",
        "compile",
    ): "(self, timeline: 'Timeline', next_available_col: 'int', _assume_convex: 'bool', *, "
    "input: 'VariableSeries | pd.Series | float') -> 'FunctionBlock'",
    (
        "Mask",
        "compute",
    ): "(self, timeline: 'Timeline', *, input: 'pd.Series', replacement: 'pd.Series | float') -> 'pd.Series'",
    (
        "Clip",
        "compute",
    ): "(self, _timeline: 'Timeline', *, input: 'pd.Series', minimum: 'pd.Series | float | None'"
    " = None, maximum: 'pd.Series | float | None' = None) -> 'pd.Series'",
    (
        "Lookup",
        "compile",
    ): "(self, _timeline: 'Timeline', next_available_col: 'int', _assume_convex: 'bool', *, "
    "tier_selector: 'VariableSeries') -> 'FunctionBlock'",
}


@pytest.mark.parametrize("name, method", SIGNATURES)
def test_compute_and_compile_signatures(name, method):
    assert str(inspect.signature(getattr(getattr(engine, name), method))) == SIGNATURES[name, method]


TIMELINE = "zedozevaza.bindings._engine.Timeline"


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda r: r.compute(None, input=1.0),
            f"Argument 'timeline' has incorrect type (expected {TIMELINE}, got NoneType)",
        ),
        (
            lambda r: r.compile("day", 0, False, input=1.0),
            f"Argument 'timeline' has incorrect type (expected {TIMELINE}, got str)",
        ),
        (lambda r: r.compute(None), "compute() needs keyword-only argument input"),
        (lambda r: r.compute(None, 1.0), "compute() takes exactly 1 positional argument (2 given)"),
        (
            lambda r: r.compute(None, input=1.0, other=2.0),
            "compute() got an unexpected keyword argument 'other'",
        ),
    ],
)
def test_compute_and_compile_check_their_arguments(call, message):
    record = engine.Aggregate(
        input=ds("a"), resolution="daily", aggregation_function="sum", output=ds("o", "daily")
    )
    with pytest.raises(TypeError) as caught:
        call(record)
    assert str(caught.value) == message


@pytest.fixture
def timeline():
    import datetime as dt

    utc = dt.UTC
    return engine.Timeline.build(
        tz=utc,
        start_time=dt.datetime(2025, 1, 1, tzinfo=utc),
        end_time=dt.datetime(2025, 1, 2, tzinfo=utc),
        holidays=[],
    )


def test_constant_compile_always_refuses(timeline):
    record = engine.Constant(value=lv(1.0), resolution="hourly", output=ds("o"))
    with pytest.raises(NotImplementedError) as caught:
        record.compile(timeline, 3.7, object(), input_0=1.0)
    assert str(caught.value) == "Constant is data-only; compile() is never dispatched"
    with pytest.raises(TypeError) as caught:
        record.compile(timeline, "x", False)
    assert str(caught.value) == "Argument '_next_available_col' has incorrect type (expected int, got str)"
    with pytest.raises(TypeError):
        record.compile(None, 0, False)


def test_assume_convex_truth_errors_propagate(timeline):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    record = engine.Constant(value=lv(1.0), resolution="hourly", output=ds("o"))
    with pytest.raises(ZeroDivisionError):
        record.compile(timeline, 0, Bad())

"""ExecutionContext: its fields and their acceptance rules, record behaviour,
the construction check, block registration and the per-function dispatch."""

import collections
import dataclasses

import numpy as np
import pandas as pd
import pytest
from pipeline_helpers import TIMELINE, ds, loose, lv, series, timeline, variables

import zedozevaza.bindings._engine as e

FUNCTION_BLOCK = "zedozevaza.bindings._engine.FunctionBlock"


class Truthless:
    def __bool__(self):
        raise RuntimeError("no truth value")


class Sub(e.Timeline):
    pass


@pytest.fixture(scope="module")
def tl():
    return timeline()


def ctx(tl, next_col=0, **fields):
    return e.ExecutionContext(tl, next_col, **fields)


def test_construction_by_position_keyword_and_defaults(tl):
    a = e.ExecutionContext(tl, 5)
    b = e.ExecutionContext(timeline=tl, next_available_col=5)
    assert a == b
    assert (a.all_series, a.function_blocks, a.assume_convex) == ({}, [], False)
    # Each context gets a dict and a list of its own.
    assert a.all_series is not b.all_series and a.function_blocks is not b.function_blocks
    d, blocks = {}, []
    c = e.ExecutionContext(tl, 5, d, blocks, 1)
    assert c.all_series is d and c.function_blocks is blocks and c.assume_convex is True
    match c:
        case e.ExecutionContext(t, n, s, f, convex):
            assert (t, n, s, f, convex) == (tl, 5, d, blocks, True)
    assert [f.name for f in dataclasses.fields(e.ExecutionContext)] == [
        "timeline",
        "next_available_col",
        "all_series",
        "function_blocks",
        "assume_convex",
    ]
    for wrong, message in [
        (lambda: e.ExecutionContext(tl), "__init__() takes at least 2 positional arguments (1 given)"),
        (
            lambda: e.ExecutionContext(tl, 1, {}, [], True, 0),
            "__init__() takes at most 5 positional arguments (6 given)",
        ),
        (lambda: e.ExecutionContext(tl, 1, other=2), "__init__() got an unexpected keyword argument 'other'"),
    ]:
        with pytest.raises(TypeError) as caught:
            wrong()
        assert str(caught.value) == message


def field_cases():
    sub_tl = Sub.build(
        tz=e.timezone_from_str("UTC"),
        start_time=pd.Timestamp("2025-01-01", tz="UTC"),
        end_time=pd.Timestamp("2025-01-02", tz="UTC"),
        holidays=[],
    )
    d = {}
    # field, given, stored (or the exception type), message
    return [
        ("timeline", sub_tl, sub_tl, None),
        ("timeline", None, None, None),
        ("timeline", "day", TypeError, f"Cannot convert str to {TIMELINE}"),
        ("timeline", object(), TypeError, f"Cannot convert object to {TIMELINE}"),
        ("next_available_col", 7, 7, None),
        ("next_available_col", None, None, None),
        ("next_available_col", 3.9, 3, None),
        ("next_available_col", np.int64(4), 4, None),
        ("next_available_col", True, 1, None),
        ("next_available_col", "3", TypeError, "Expected int, got str"),
        ("next_available_col", [1], TypeError, "Expected int, got list"),
        ("next_available_col", float("nan"), ValueError, "cannot convert float NaN to integer"),
        ("all_series", d, d, None),
        ("all_series", collections.OrderedDict(), TypeError, "Expected dict, got collections.OrderedDict"),
        ("all_series", [], TypeError, "Expected dict, got list"),
        ("function_blocks", [], [], None),
        ("function_blocks", None, None, None),
        ("function_blocks", (), TypeError, "Expected list, got tuple"),
        ("assume_convex", [1], True, None),
        ("assume_convex", 0, False, None),
        ("assume_convex", Truthless(), RuntimeError, "no truth value"),
    ]


@pytest.mark.parametrize("case", range(len(field_cases())))
def test_fields_accept_on_construction_and_assignment(tl, case):
    field, given, expected, message = field_cases()[case]
    refused = isinstance(expected, type) and issubclass(expected, Exception)
    # On construction
    fields = {"timeline": tl, "next_available_col": 0, field: given}
    if refused:
        with pytest.raises(expected) as caught:
            e.ExecutionContext(**fields)
        assert str(caught.value) == message
    else:
        got = getattr(e.ExecutionContext(**fields), field)
        assert got == expected and type(got) is type(expected)
    # On assignment: a refused value leaves the field as it was.
    c = ctx(tl, 2)
    before = getattr(c, field)
    if refused:
        with pytest.raises(expected):
            setattr(c, field, given)
        assert getattr(c, field) is before
    else:
        setattr(c, field, given)
        assert getattr(c, field) == expected


def test_all_series_none_fails_the_construction_check(tl):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'items'"):
        e.ExecutionContext(tl, 0, None)
    c = ctx(tl)
    c.all_series = None  # assignment has no construction check
    assert c.all_series is None


def test_deleting_fields(tl):
    c = ctx(tl, 3, all_series={"a": 1}, function_blocks=[1])
    for field in ("timeline", "next_available_col", "all_series", "function_blocks"):
        delattr(c, field)
        assert getattr(c, field) is None
    with pytest.raises(NotImplementedError) as caught:
        del c.assume_convex
    assert str(caught.value) == "__del__"


def test_equality_ordering_and_hash(tl):
    d, blocks = {"load": series([1.0], pd.DatetimeIndex(["2025-01-01"], tz="UTC"))}, []
    a, b = ctx(tl, 3, all_series=d, function_blocks=blocks), ctx(tl, 3, all_series=d, function_blocks=blocks)
    assert a == b and not a != b
    assert ctx(tl, 3) != ctx(tl, 4)
    assert ctx(tl, 3) != ctx(tl, 3, assume_convex=True)

    class Context(e.ExecutionContext):
        pass

    # Another class leaves == to the other object.
    assert ctx(tl, 3) != Context(tl, 3)

    class Anything:
        def __eq__(self, other):
            return True

    assert ctx(tl, 3) == Anything()
    with pytest.raises(TypeError):
        ctx(tl) < ctx(tl)
    with pytest.raises(TypeError, match="unhashable type"):
        hash(ctx(tl))


def test_text_form(tl):
    c = ctx(tl, 3, assume_convex=True)
    assert repr(c) == (
        f"ExecutionContext(timeline={tl!r}, next_available_col=3, all_series={{}}, "
        "function_blocks=[], assume_convex=True)"
    )
    c.all_series["me"] = c
    assert "all_series={'me': ...}" in repr(c)


def load_variables(cols):
    index = pd.date_range("2025-01-01", periods=cols, freq="h", tz="UTC")
    return variables(0, index)


@pytest.mark.parametrize(
    "next_col, all_series, error",
    [
        (
            0,
            {"load": "vs96"},
            "next_available_col (0) must be greater than max col in VariableSeries 'load' (95)",
        ),
        (
            95,
            {"load": "vs96"},
            "next_available_col (95) must be greater than max col in VariableSeries 'load' (95)",
        ),
        (96, {"load": "vs96"}, None),
        (-5, {"empty": "vs0", "data": "series"}, None),
        (
            0,
            {"data": "series", "load": "vs96"},
            "next_available_col (0) must be greater than max col in VariableSeries 'load' (95)",
        ),
    ],
)
def test_construction_check(tl, next_col, all_series, error):
    values = {
        "vs96": load_variables(96),
        "vs0": load_variables(0),
        "series": series([1.0], tl.get_as(e.Resolution.DAILY)),
    }
    fields = {k: values[v] for k, v in all_series.items()}
    if error is None:
        ctx(tl, next_col, all_series=fields)
    else:
        with pytest.raises(ValueError) as caught:
            ctx(tl, next_col, all_series=fields)
        assert str(caught.value) == error


def test_construction_check_without_a_column_counter(tl):
    with pytest.raises(TypeError, match="'<=' not supported"):
        ctx(tl, None, all_series={"load": load_variables(2)})
    # The check can be run again after the fields changed.
    c = ctx(tl, 200, all_series={"load": load_variables(96)})
    c.next_available_col = 10
    with pytest.raises(ValueError, match=r"next_available_col \(10\)"):
        c.__post_init__()


def block(start, n, aux=()):
    def index(m):
        return pd.date_range("2025-01-01", periods=m, freq="h", tz="UTC")

    return e.FunctionBlock(
        output=variables(start, index(n)), auxiliaries=tuple(variables(s, index(m)) for s, m in aux)
    )


@pytest.mark.parametrize(
    "next_col, made, expected",
    [
        (20, (10, 4, ()), 20),  # columns below the counter do not lower it
        (20, (20, 4, ()), 24),
        (20, (0, 0, ()), 20),  # a block without columns leaves it
        (20, (20, 4, ((30, 2),)), 32),  # auxiliaries count
        (20, (20, 0, ((24, 0), (40, 3))), 43),
        (None, (0, 0, ()), None),
    ],
)
def test_register_function_block_moves_the_counter_up_only(tl, next_col, made, expected):
    c = ctx(tl, 0)
    c.next_available_col = next_col
    b = block(made[0], made[1], made[2])
    c.register_function_block("out", b)
    assert c.function_blocks == [b] and c.function_blocks[0] is b
    assert c.all_series["out"] is b.output
    assert c.next_available_col == expected


def test_register_function_block_arguments(tl):
    c, b = ctx(tl), block(0, 2)

    class Name(str):
        pass

    for call, message in [
        (
            lambda: c.register_function_block(None, b),
            "Argument 'output_id' has incorrect type (expected str, got NoneType)",
        ),
        (lambda: c.register_function_block(Name("x"), b), None),
        (
            lambda: c.register_function_block("x", None),
            f"Argument 'block' has incorrect type (expected {FUNCTION_BLOCK}, got NoneType)",
        ),
        (
            lambda: c.register_function_block("x", b.output),
            f"Argument 'block' has incorrect type (expected {FUNCTION_BLOCK}, got "
            "zedozevaza.bindings._engine.VariableSeries)",
        ),
        (
            lambda: e.ExecutionContext.register_function_block(object(), "x", b),
            "descriptor 'register_function_block' for 'zedozevaza.bindings._engine.ExecutionContext' objects "
            "doesn't apply to a 'object' object",
        ),
    ]:
        with pytest.raises(TypeError) as caught:
            call()
        if message is not None:
            assert str(caught.value) == message
    assert c.function_blocks == [] and c.next_available_col == 0


class Recorder:
    """A function record as the run sees it, recording how it is called."""

    type = "recorder"

    def __init__(self, operands, output=ds("out")):
        self.operands, self.output, self.calls = operands, output, []

    def input_operands(self):
        return dict(self.operands)

    def compute(self, *args, **kwargs):
        self.calls.append(("compute", args, kwargs))
        return next(v for v in kwargs.values() if isinstance(v, pd.Series)) * 2

    def compile(self, *args, **kwargs):
        self.calls.append(("compile", args, kwargs))
        return block(args[1], 3)


def test_execute_function_passes_values_by_keyword(tl):
    index = tl.get_as(e.Resolution.HOURLY)
    load = series(np.arange(24.0), index, "load")
    c = ctx(tl, 7, all_series={"load": load})
    fn = Recorder({"input": ds("load"), "minimum": lv(2.0), "maximum": None})
    result = c.execute_function(fn)
    [(kind, args, kwargs)] = fn.calls
    assert kind == "compute" and args == (tl,)
    # None operands are left out; values are the stored objects themselves.
    assert list(kwargs) == ["input", "minimum"] and kwargs["input"] is load and kwargs["minimum"] == 2.0
    assert result.name == "out" and result.tolist() == (load * 2).tolist()
    # Nothing is stored by execute_function itself.
    assert list(c.all_series) == ["load"]

    vs = variables(0, index)
    c = ctx(tl, 24, all_series={"load": vs}, assume_convex=True)
    b = c.execute_function(fn)
    assert fn.calls[-1][0] == "compile" and fn.calls[-1][1] == (tl, 24, True)
    assert fn.calls[-1][2]["input"] is vs
    assert c.function_blocks == [] and c.next_available_col == 24 and b.output.cols.tolist() == [24, 25, 26]


def dispatch_cases(index):
    data, vs = series(np.arange(24.0), index, "load"), variables(0, index)
    # function, stored inputs, expected result kind (or exception, message)
    return [
        (e.Add(inputs=[ds("a"), ds("b")], output=ds("o")), {"a": data, "b": data}, "series"),
        (e.Add(inputs=[ds("a"), lv(1.0)], output=ds("o")), {"a": data}, "series"),
        (e.Add(inputs=[ds("a"), ds("b")], output=ds("o")), {"a": data, "b": vs}, "block"),
        (e.Multiply(left=lv(2.0, "%"), right=ds("a"), output=ds("o")), {"a": vs}, "block"),
        (e.Divide(numerator=ds("a"), denominator=lv(4.0, "%"), output=ds("o")), {"a": vs}, "block"),
        (e.Constant(value=lv(1.0), resolution="hourly", output=ds("o")), {"a": vs}, "series"),
        (
            e.Add(inputs=[lv(1.0), lv(2.0)], output=ds("o")),
            {"a": vs},
            (ValueError, "Add requires at least one Dataset operand"),
        ),
        (e.Subtract(left=ds("a"), right=ds("nope"), output=ds("o")), {"a": data}, (KeyError, "'nope'")),
        # Refused before compile, as in a run (more shapes: test_clip.py).
        (
            e.Clip(input=ds("a"), maximum=ds("b"), output=ds("o")),
            {"a": data, "b": vs},
            (
                NotImplementedError,
                "Clip 'o' cannot be compiled: its input 'a' holds data while its maximum 'b' holds model "
                "variables, and only model variables are clipped in a model; give the input as model "
                "variables too (columns fixed to the data's values, for 'a' or for the datasets it is "
                "computed from)",
            ),
        ),
    ]


@pytest.mark.parametrize("case", range(9))
def test_dispatch(tl, case):
    fn, stored, expected = dispatch_cases(tl.get_as(e.Resolution.HOURLY))[case]
    c = ctx(tl, 24, all_series=dict(stored))
    if isinstance(expected, tuple):
        with pytest.raises(expected[0]) as caught:
            c.execute_function(fn)
        assert str(caught.value) == expected[1]
        return
    result = c.execute_function(fn)
    if expected == "series":
        assert type(result) is pd.Series and result.name == "o"
    else:
        assert type(result) is e.FunctionBlock and result.output.cols[0] == 24


@pytest.mark.parametrize("replaced", ["method", "none"])
def test_the_run_dispatches_through_the_class_method(tl, monkeypatch, replaced):
    index = tl.get_as(e.Resolution.HOURLY)
    load = ds("load")
    functions = [
        e.Multiply(left=load, right=lv(2.0, "%"), output=ds("double")),
        e.Add(inputs=[ds("double"), lv(1.0)], output=ds("out")),
    ]
    seen = []
    if replaced == "method":
        own = e.ExecutionContext.execute_function

        def execute_function(self, fn):
            seen.append(fn.output.id)
            return own(self, fn) * 10.0

        monkeypatch.setattr(e.ExecutionContext, "execute_function", execute_function)
    got = e.run_pipeline([loose(*functions)], {load: series(np.arange(24.0), index)}, timeline=tl).all_series
    scale = 10.0 if replaced == "method" else 1.0
    assert seen == (["double", "out"] if replaced == "method" else [])
    assert got["out"].tolist() == [(v * 2.0 * scale + 1.0) * scale for v in np.arange(24.0)]

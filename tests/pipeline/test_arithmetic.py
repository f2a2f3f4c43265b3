"""compute and compile of Constant, Add, Subtract, Multiply and Divide."""

import numpy as np
import pandas as pd
import pytest
from pipeline_helpers import TIMELINE, R, ds, lv, series, timeline, variables

import zedozevaza.bindings._engine as e


@pytest.fixture(scope="module")
def day():
    return timeline()


ADD = e.Add(inputs=[ds("a"), ds("b")], output=ds("o"))
SUB = e.Subtract(left=ds("a"), right=ds("b"), output=ds("o"))
MUL = e.Multiply(left=ds("a"), right=lv(2.0, "%"), output=ds("o"))
DIV = e.Divide(numerator=ds("a"), denominator=lv(2.0, "%"), output=ds("o"))


def idx(n=4, start="2025-01-01"):
    return pd.date_range(start, periods=n, freq="h", tz="UTC")


# ---- compute --------------------------------------------------------------------------


def test_constant_compute():
    record = e.Constant(
        value=lv(0.25, "SEK_per_kWh"), resolution="hourly", output=ds("o", unit="SEK_per_kWh")
    )
    for start, end, n in [
        ((2025, 1, 1), (2025, 1, 2), 24),
        ((2025, 3, 30), (2025, 3, 31), 23),
        ((2025, 10, 26), (2025, 10, 27), 25),
    ]:
        tl = timeline(start, end, "Europe/Stockholm")
        got = record.compute(tl)
        assert got.name is None and got.dtype == np.float64 and got.tolist() == [0.25] * n
        assert got.index.equals(tl.get_as(R.HOURLY))
    tl = timeline()
    quarter = e.Constant(value=lv(1.0), resolution="quarter_hourly", output=ds("o", "quarter_hourly"))
    assert quarter.compute(timeline=tl).index.equals(tl.get_as(R.QUARTER_HOURLY))


def test_compute_combines_by_label(day):
    a = series([1.0, 2.0, 3.0], idx(3), "a")
    b = series([10.0, 20.0, 30.0], idx(3, "2025-01-01 01:00"), "b")
    got = ADD.compute(day, input_0=a, input_1=b)
    assert got.index.equals(idx(4)) and got.name is None
    np.testing.assert_array_equal(got.to_numpy(), [np.nan, 12.0, 23.0, np.nan])
    # The keywords' names do not matter, their order does.
    got = SUB.compute(day, right=b, left=a)
    np.testing.assert_array_equal(got.to_numpy(), [np.nan, -8.0, -17.0, np.nan])
    assert ADD.compute(day, z=a, y=5.0).tolist() == [6.0, 7.0, 8.0]
    assert ADD.compute(day, x=5.0, y=a, z=1.0).name == "a"


def test_divide_by_zero_in_data_is_not_an_error(day):
    got = DIV.compute(
        day, numerator=series([1.0, 0.0, -1.0, 2.0], idx()), denominator=series([0.0, 0.0, 0.0, 4.0], idx())
    )
    np.testing.assert_array_equal(got.to_numpy(), [np.inf, np.nan, -np.inf, 0.5])


@pytest.mark.parametrize(
    "record, kwargs, message",
    [
        (ADD, {"input_0": 1.0, "input_1": 2.0}, "Add requires at least one Dataset operand"),
        (ADD, {}, "Add requires at least one Dataset operand"),
        (ADD, {"input_0": True, "input_1": 2}, "Add requires at least one Dataset operand"),
        (SUB, {"left": 1.0, "right": 2.0}, "Subtract requires at least one Dataset operand"),
        (MUL, {"left": np.float64(1.0), "right": 2.0}, "Multiply requires at least one Dataset operand"),
        (DIV, {"numerator": 1.0, "denominator": 2.0}, "Divide requires at least one Dataset operand"),
    ],
)
def test_compute_refuses_a_plain_number(day, record, kwargs, message):
    with pytest.raises(ValueError) as caught:
        record.compute(day, **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda tl: SUB.compute(tl, left=None, right=series([1.0], idx(1))), TypeError, None),
        (
            lambda tl: DIV.compute(None, numerator=1.0, denominator=2.0),
            TypeError,
            f"Argument '_timeline' has incorrect type (expected {TIMELINE}, got NoneType)",
        ),
        (lambda tl: SUB.compute(tl, left=1.0), TypeError, "compute() needs keyword-only argument right"),
        (
            lambda tl: MUL.compute(tl, left=1.0, right=2.0, other=3.0),
            TypeError,
            "compute() got an unexpected keyword argument 'other'",
        ),
    ],
)
def test_compute_arguments(day, call, error, message):
    with pytest.raises(error) as caught:
        call(day)
    if message:
        assert str(caught.value) == message


# ---- compile ------------------------------------------------------------------------------


def rows(batch):
    """Each row as ({column: coefficient}, rhs)."""
    out = [({}, float(r)) for r in batch.rhs]
    for c, r, v in zip(batch.cols, batch.rows, batch.coefs):
        out[r][0][int(c)] = float(v)
    return out


def test_compile_blocks(day):
    i = idx(3)
    x = variables(0, i, 0.0, 4.0)
    cases = [
        # record, operands, first output column, lb, ub, one row
        (SUB, {"left": 10.0, "right": x}, 7, 6.0, 10.0, ({7: 1.0, 0: 1.0}, 10.0)),
        (
            ADD,
            {"input_0": variables(0, i, 1.0, 2.0), "input_1": series([3.0] * 3, i)},
            3,
            4.0,
            5.0,
            ({3: 1.0, 0: -1.0}, 3.0),
        ),
        (
            ADD,
            {"input_0": x, "input_1": variables(3, i, 0.0, 1.0), "input_2": 1.0},
            6,
            1.0,
            6.0,
            ({6: 1.0, 0: -1.0, 3: -1.0}, 1.0),
        ),
        (MUL, {"left": -2.0, "right": variables(0, i, 1.0, 3.0)}, 3, -6.0, -2.0, ({3: 1.0, 0: 2.0}, 0.0)),
        (MUL, {"left": variables(0, i, 1.0, 3.0), "right": -2.0}, 3, -6.0, -2.0, ({3: 1.0, 0: 2.0}, 0.0)),
        (MUL, {"left": variables(0, i, 1.0, 3.0), "right": 0.0}, 3, 0.0, 0.0, ({3: 1.0, 0: -0.0}, 0.0)),
        (
            DIV,
            {"numerator": variables(0, i, 0.0, 10.0), "denominator": 4.0},
            3,
            0.0,
            2.5,
            ({3: 1.0, 0: -0.25}, 0.0),
        ),
        (
            DIV,
            {"numerator": variables(0, i, 0.0, 10.0), "denominator": series([4.0, 2.0, 1.0], i)},
            3,
            0.0,
            2.5,
            ({3: 1.0, 0: -0.25}, 0.0),
        ),
    ]
    for record, operands, start, lb, ub, first_row in cases:
        block = record.compile(day, start, False, **operands)
        out = block.output
        assert out.cols.tolist() == [start, start + 1, start + 2] and not out.is_integer.any()
        assert out.index.equals(i) and out.lb[0] == lb and out.ub[0] == ub
        assert block.auxiliaries == () and block.inequalities is None
        assert len(block.equalities.rhs) == 3 and rows(block.equalities)[0] == first_row


@pytest.mark.parametrize(
    "record, operands, error, message",
    [
        (MUL, lambda x, y: dict(left=x, right=y), NotImplementedError, "Multiply(var, var) is bilinear"),
        (MUL, lambda x, y: dict(left=2.0, right=3.0), AssertionError, "no variable operand"),
        (
            DIV,
            lambda x, y: dict(numerator=x, denominator=y),
            NotImplementedError,
            "Division by a variable is nonlinear",
        ),
        (
            DIV,
            lambda x, y: dict(numerator=2.0, denominator=y),
            NotImplementedError,
            "Division by a variable is nonlinear",
        ),
        (
            DIV,
            lambda x, y: dict(numerator=series([1.0] * 4, idx()), denominator=2.0),
            AssertionError,
            "no variable operand",
        ),
        (DIV, lambda x, y: dict(numerator=x, denominator=0.0), ZeroDivisionError, "float division by zero"),
        (DIV, lambda x, y: dict(numerator=x, denominator=-0.0), ZeroDivisionError, "float division by zero"),
        (DIV, lambda x, y: dict(numerator=x, denominator=0), ZeroDivisionError, "float division by zero"),
        (
            DIV,
            lambda x, y: dict(numerator=x, denominator=series([1.0, 0.0, 1.0, 1.0], idx())),
            ValueError,
            "lb and ub must be finite",
        ),
        (ADD, lambda x, y: dict(a=1.0, b=series([1.0], idx(1))), AssertionError, "no variable factor"),
        (
            ADD,
            lambda x, y: dict(a=x, b=variables(9, idx(4, "2026-01-01"))),
            AssertionError,
            "VariableSeries must share an index",
        ),
        (
            ADD,
            lambda x, y: dict(a=x, b=variables(9, idx(3))),
            AssertionError,
            "VariableSeries must share an index",
        ),
        (
            SUB,
            lambda x, y: dict(left=x, right=series([1.0] * 3, idx(3))),
            AssertionError,
            "broadcast: expected length 4, got 3",
        ),
        (
            MUL,
            lambda x, y: dict(left=series([1.0], idx(1)), right=x),
            AssertionError,
            "broadcast: expected length 4, got 1",
        ),
        (ADD, lambda x, y: dict(a=x, b=np.ones(5)), AssertionError, "broadcast: expected length 4, got 5"),
        (ADD, lambda x, y: dict(a=x, b=np.ones((4, 1))), ValueError, "array must be 1-D, got 2-D"),
        # NaN or infinite data never reach a model.
        (
            ADD,
            lambda x, y: dict(a=x, b=series([1.0, np.nan, 1.0, 1.0], idx())),
            ValueError,
            "lb and ub must be finite",
        ),
        (
            MUL,
            lambda x, y: dict(left=x, right=series([1.0, 1.0, np.inf, 1.0], idx())),
            ValueError,
            "lb and ub must be finite",
        ),
        (MUL, lambda x, y: dict(left=np.nan, right=x), ValueError, "lb and ub must be finite"),
        (
            SUB,
            lambda x, y: dict(left=x, right=None),
            TypeError,
            "Argument 'right' has incorrect type (expected VariableSeries | pd.Series | float, got NoneType)",
        ),
        (
            MUL,
            lambda x, y: dict(left=x, right=pd.DataFrame({"v": [1.0] * 4})),
            TypeError,
            "Argument 'right' has incorrect type (expected VariableSeries | pd.Series | float, got DataFrame)",
        ),
        (
            ADD,
            lambda x, y: dict(input_0=x, input_1="3"),
            TypeError,
            "Argument 'input_1' has incorrect type (expected VariableSeries | pd.Series | float, got str)",
        ),
    ],
)
def test_compile_errors(day, record, operands, error, message):
    x, y = variables(0, idx(), 1.0, 2.0), variables(4, idx(), 1.0, 2.0)
    with pytest.raises(error) as caught:
        record.compile(day, 0, False, **operands(x, y))
    assert str(caught.value) == message


def test_compile_arguments(day):
    x = variables(0, idx(), 1.0, 2.0)
    with pytest.raises(TypeError) as caught:
        SUB.compile(day, "3", False, left=x, right=1.0)
    assert str(caught.value) == "Argument 'next_available_col' has incorrect type (expected int, got str)"
    # A float column is truncated; the convexity flag changes nothing here.
    block = ADD.compile(day, 4.9, [], a=x, b=1.0)
    assert block.output.cols.tolist() == [4, 5, 6, 7]


def test_with_assertions_off_positions_are_still_checked(python_subprocess):
    out = python_subprocess(
        "import numpy as np, pandas as pd\n"
        "import zedozevaza.bindings._engine as e\n"
        "from pipeline_helpers import ds, lv, timeline, variables\n"
        "tl = timeline()\n"
        "i = pd.date_range('2025-01-01', periods=4, freq='h', tz='UTC')\n"
        "x = variables(0, i)\n"
        "mul = e.Multiply(left=ds('a', unit='kW'), right=ds('b', unit='kW'), output=ds('o', unit='kW'))\n"
        "for call in (lambda: mul.compile(tl, 0, False, left=pd.Series([2.0], index=i[:1]), right=x),\n"
        "             lambda: mul.compile(tl, 0, False, left=x, right=np.ones(5)),\n"
        "             lambda: mul.compile(tl, 0, False, left=2.0, right=3.0),\n"
        "             lambda: e.Add(inputs=[ds('a'), ds('b')], output=ds('o')).compile(\n"
        "                 tl, 0, False, a=x, b=variables(4, i[:1]))):\n"
        "    try:\n"
        "        call()\n"
        "    except Exception as exc:\n"
        "        print(type(exc).__name__, exc)\n",
        "-O",
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "AssertionError broadcast: expected length 4, got 1",
        "AssertionError broadcast: expected length 4, got 5",
        "IndexError list index out of range",
        "AssertionError VariableSeries must share an index",
    ]

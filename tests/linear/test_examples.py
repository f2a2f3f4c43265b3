"""The worked examples and edge cases of the model algebra, array for array."""

import warnings

import numpy as np
import pandas as pd
import pytest
from engine_internals import INTERNALS
from linear_helpers import make_vs, same, same_batch

I64 = np.int64
F64 = np.float64


def arr(values, dtype):
    return np.array(values, dtype=dtype)


# ---- array helpers -----------------------------------------------------------


@pytest.mark.parametrize(
    "fn, value, message",
    [
        ("ensure_int64", np.zeros(2), "array must be int64, got float64"),
        ("ensure_int64", np.zeros(2, np.int32), "array must be int64, got int32"),
        ("ensure_float64", np.zeros((2, 2)), "array must be 1-D, got 2-D"),
        ("ensure_float64", np.zeros((2, 2), np.int32), "array must be float64, got int32"),
        ("ensure_bool", np.zeros(2, np.int64), "array must be bool_, got int64"),
        ("ensure_1d", np.float64(3.0), "array must be 1-D, got 0-D"),
    ],
)
def test_ensure_errors(lin, fn, value, message):
    with pytest.raises(ValueError) as info:
        getattr(lin, fn)(value)
    assert str(info.value) == message


def test_ensure_and_to_identity(lin):
    empty = np.zeros(0, np.int64)
    assert lin.ensure_int64(empty) is empty
    with pytest.raises(AttributeError):
        lin.ensure_int64([1, 2])
    assert same(lin.to_int64([1, 2]), arr([1, 2], I64))
    f = np.array([1.5, 2.0])
    assert lin.to_float64(f) is f
    assert same(lin.to_float64(np.array([1, 2])), arr([1, 2], F64))
    s = pd.Series([1.0, 2.0], index=pd.date_range("2024", periods=2))
    assert same(lin.to_float64(s), arr([1, 2], F64))
    assert lin.to_float64(3).ndim == 0
    assert same(lin.to_bool(np.array([0.0, 2.5, np.nan])), arr([False, True, True], bool))
    assert same(lin.to_int64(np.array([2.7, -2.7])), arr([2, -2], I64))
    assert same(lin.to_int32(np.array([5, 6], I64)), arr([5, 6], np.int32))


def test_where_indices_and_broadcast(lin, python_subprocess):
    assert same(lin.where_indices(np.array([False, True, True])), arr([1, 2], I64))
    assert same(lin.where_indices(np.zeros(3, bool)), arr([], I64))
    assert same(lin.where_indices([0, 3, 0]), arr([1], I64))
    assert same(lin.broadcast(2, 3), arr([2, 2, 2], F64))
    assert same(lin.broadcast(True, 2), arr([1, 1], F64))
    assert same(lin.broadcast(1.5, 0), arr([], F64))
    scalar, a = np.int64(4), np.arange(5)
    assert lin.broadcast(scalar, 3) is scalar and lin.broadcast(a, 3) is a
    s = pd.Series([1.0, 2.0], index=[5, 1])
    assert same(lin.broadcast(s, 2), arr([1, 2], F64))
    with pytest.raises(AssertionError, match=r"^broadcast: expected length 3, got 2$"):
        lin.broadcast(s, 3)
    with pytest.raises(ValueError):
        lin.broadcast(1.0, -1)
    code = INTERNALS + ("import pandas as pd\nprint(internals.broadcast(pd.Series([1.0, 2.0]), 3).tolist())")
    out = python_subprocess(code, "-O")
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[1.0, 2.0]"


def test_get_bounds(lin, engine):
    index = pd.date_range("2024", periods=4, freq="h")
    lo, hi = lin.get_bounds(2.5, index)
    assert lo is hi and same(lo, np.full(4, 2.5))
    v = make_vs([1, 2], [0, 1], [3, 4])
    lo, hi = lin.get_bounds(v, index)
    assert lo is v.lb and hi is v.ub
    with pytest.raises(TypeError):
        lin.get_bounds(1.0, 5)


# ---- variable series ---------------------------------------------------------

IDX3 = pd.date_range("2024-01-01", periods=3, freq="15min")


@pytest.mark.parametrize(
    "fields, error, message",
    [
        (dict(cols=np.zeros(3)), ValueError, "array must be int64, got float64"),
        (dict(is_integer=np.zeros(3, I64)), ValueError, "array must be bool_, got int64"),
        (dict(lb=np.zeros(4)), ValueError, "arrays must have equal length"),
        (dict(index=IDX3[:2]), ValueError, "arrays must have equal length"),
        (dict(lb=np.array([np.nan, 5.0, 5.0])), ValueError, "lb and ub must be finite"),
        (dict(ub=np.array([np.inf, -1.0, 1.0])), ValueError, "lb and ub must be finite"),
        (dict(lb=np.array([0.0, 2.0, 0.0]), ub=np.ones(3)), ValueError, "lb must be <= ub element-wise"),
        (dict(lb=[0.0, 0.0, 0.0]), AttributeError, None),
    ],
)
def test_variable_series_validation(engine, fields, error, message):
    base = dict(cols=np.arange(3), lb=np.zeros(3), ub=np.ones(3), is_integer=np.zeros(3, bool), index=IDX3)
    with pytest.raises(error) as info:
        engine.VariableSeries(**{**base, **fields})
    if message:
        assert str(info.value) == message


def test_variable_series_builders(engine):
    empty = engine.VariableSeries(np.zeros(0, I64), np.zeros(0), np.zeros(0), np.zeros(0, bool), IDX3[:0])
    assert len(empty.cols) == 0
    fixed = engine.VariableSeries(np.arange(3), np.ones(3), np.ones(3), np.zeros(3, bool), IDX3)
    fixed.__post_init__()
    c = engine.VariableSeries.continuous(10, np.zeros(3), np.ones(3), IDX3)
    assert same(c.cols, arr([10, 11, 12], I64)) and same(c.is_integer, np.zeros(3, bool))
    assert same(
        engine.VariableSeries.continuous(2.0, np.zeros(3), np.ones(3), IDX3).cols, arr([2, 3, 4], I64)
    )
    assert same(
        engine.VariableSeries.continuous(np.int64(2), np.zeros(3), np.ones(3), IDX3).cols, arr([2, 3, 4], I64)
    )
    b = engine.VariableSeries.binary(0, IDX3)
    assert same(b.cols, arr([0, 1, 2], I64)) and same(b.lb, np.zeros(3)) and same(b.ub, np.ones(3))
    assert same(b.is_integer, np.ones(3, bool))
    assert len(engine.VariableSeries.binary(5, IDX3[:0]).cols) == 0
    with pytest.raises(TypeError, match=r"Argument 'start_col' has incorrect type \(expected int, got str\)"):
        engine.VariableSeries.continuous("1", np.zeros(3), np.ones(3), IDX3)
    with pytest.raises(AttributeError):
        engine.VariableSeries.continuous(0, [0.0] * 3, [1.0] * 3, IDX3)
    with pytest.raises(TypeError, match="continuous"):
        engine.VariableSeries.continuous(0, np.zeros(3))

    class Sub(engine.VariableSeries):
        pass

    assert type(Sub.binary(0, IDX3)) is Sub
    top = np.iinfo(np.int64).max
    assert same(engine.VariableSeries.binary(top - 2, IDX3).cols, np.arange(top - 2, top + 1, dtype=np.int64))


@pytest.mark.parametrize(
    "make",
    [
        lambda e, start: e.VariableSeries.continuous(start, np.zeros(3), np.ones(3), IDX3),
        lambda e, start: e.VariableSeries.binary(start, IDX3),
    ],
    ids=["continuous", "binary"],
)
@pytest.mark.parametrize("start", [np.iinfo(np.int64).max - 1, np.iinfo(np.int64).max])
def test_columns_past_int64_are_refused(engine, make, start):
    # Wrapped into negative numbers they would name other columns.
    with pytest.raises(OverflowError, match="column number out of the int64 range"):
        make(engine, start)


def test_gather(engine):
    v = make_vs([5, 6, 7], [0, 1, 2], [3, 4, 5], IDX3)
    g = v.gather(np.array([0, 0, 1]))
    assert same(g.cols, arr([5, 5, 6], I64)) and same(g.lb, arr([0, 0, 1], F64))
    assert g.index.equals(IDX3[[0, 0, 1]])
    m = v.gather(np.array([True, False, True]))
    assert same(m.cols, arr([5, 7], I64))
    other = pd.date_range("2030", periods=2)
    assert v.gather(np.array([-1, 0]), other).index is other
    assert same(v.gather(np.array([-1, 0]), other).cols, arr([7, 5], I64))
    with pytest.raises(IndexError):
        v.gather(np.array([3]))
    with pytest.raises(ValueError, match="arrays must have equal length"):
        v.gather(np.array([0]), other)

    class Sub(engine.VariableSeries):
        pass

    s = Sub(v.cols, v.lb, v.ub, v.is_integer, v.index)
    assert type(s.gather(np.array([0]))) is engine.VariableSeries


# ---- constraint batches --------------------------------------------------------


@pytest.mark.parametrize(
    "cols, rows, coefs, rhs, message",
    [
        ([], [], [], [1.0], "rhs must be empty when nnz=0"),
        ([1, 2], [0, 1], [1, 1], [0, 0, 0], "rhs length mismatches row count"),
        ([1, 2], [0, 1], [1, 1], [0], "rhs length mismatches row count"),
        ([1, 2], [-1, 0], [1, 1], [0] * 5, "row indices must be >= 0"),
        ([1, 2, 3], [0, 1], [1, 1], [9], "cols/rows/coefs must match"),
    ],
)
@pytest.mark.parametrize("cls", ["ConstraintSeries", "EqualitySeries", "InequalitySeries"])
def test_batch_checks(engine, cls, cols, rows, coefs, rhs, message):
    with pytest.raises(ValueError) as info:
        getattr(engine, cls)(arr(cols, I64), arr(rows, I64), arr(coefs, F64), arr(rhs, F64))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "field, value, message",
    [
        ("cols", np.zeros(2, np.int32), "array must be int64, got int32"),
        ("rows", np.zeros(2, np.uint64), "array must be int64, got uint64"),
        ("coefs", np.zeros(2, I64), "array must be float64, got int64"),
        ("rhs", np.zeros(1, np.float32), "array must be float64, got float32"),
        ("rows", np.zeros((2, 1), I64), "array must be 1-D, got 2-D"),
    ],
)
def test_batch_dtype_checks(engine, field, value, message):
    fields = dict(cols=arr([1, 2], I64), rows=arr([0, 0], I64), coefs=arr([1, 1], F64), rhs=arr([0], F64))
    fields[field] = value
    with pytest.raises(ValueError) as info:
        engine.EqualitySeries(**fields)
    assert str(info.value) == message


def test_batch_valid_and_concatenate(engine):
    empty = [np.zeros(0, I64), np.zeros(0, I64), np.zeros(0), np.zeros(0)]
    for cls in (engine.ConstraintSeries, engine.EqualitySeries, engine.InequalitySeries):
        cls(*empty)
    engine.EqualitySeries(arr([1, 2], I64), arr([0, 2], I64), arr([1, 1], F64), np.zeros(3))
    assert engine.EqualitySeries.concatenate([]) is None
    assert engine.EqualitySeries.concatenate([None, None]) is None
    a = engine.EqualitySeries(arr([1, 2, 3], I64), arr([0, 0, 1], I64), arr([1, 2, 3], F64), arr([7, 8], F64))
    b = engine.EqualitySeries(arr([4, 5], I64), arr([0, 1], I64), arr([4, 5], F64), arr([9, 10], F64))
    for blocks in ([a, b], [a, None, b], iter([a, b])):
        c = engine.EqualitySeries.concatenate(blocks)
        assert same(c.rows, arr([0, 0, 1, 2, 3], I64)) and same(c.rhs, arr([7, 8, 9, 10], F64))
    one = engine.InequalitySeries.concatenate([b])
    assert type(one) is engine.InequalitySeries and same(one.cols, b.cols) and one.cols is not b.cols
    with pytest.raises(AttributeError):
        engine.EqualitySeries.concatenate([a, object()])


def test_batch_class_must_be_a_class(python_subprocess):
    # The C++ interface takes the batch class as an object; anything but a
    # class is refused before its layout is read.
    code = INTERNALS + (
        "import numpy as np, zedozevaza.bindings._engine as e\n"
        "b = e.EqualitySeries(np.array([1]), np.array([0]), np.array([1.0]), np.array([2.0]))\n"
        "for cls in (1, None, b):\n"
        "    try:\n"
        "        internals.concatenate(cls, [b])\n"
        "    except TypeError as exc:\n"
        "        print(exc)\n"
    )
    out = python_subprocess(code)
    assert out.returncode == 0 and out.stdout.splitlines() == [
        "expected a record class, got int",
        "expected a record class, got NoneType",
        "expected a record class, got zedozevaza.bindings._engine.EqualitySeries",
    ], out.stdout + out.stderr


# ---- relations ------------------------------------------------------------------


def test_relation_examples(engine, lin):
    y = make_vs([10, 11, 12], 0, 10)
    v = make_vs([20, 21, 22], 0, 10)
    d = arr([1, 2, 3], F64)
    r = lin.le(y, [(2.0, v), d], 5.0)
    assert same_batch(
        r,
        engine.InequalitySeries(
            arr([10, 20, 11, 21, 12, 22], I64),
            arr([0, 0, 1, 1, 2, 2], I64),
            arr([1, -2, 1, -2, 1, -2], F64),
            arr([6, 7, 8], F64),
        ),
    )
    g = lin.ge(y, [(2.0, v), d], 5.0)
    assert same(g.coefs, arr([-1, 2, -1, 2, -1, 2], F64)) and same(g.rhs, arr([-6, -7, -8], F64))
    q = lin.eq(y, [])
    assert type(q) is engine.EqualitySeries and same(q.coefs, np.ones(3)) and same(q.rhs, np.zeros(3))
    assert same(q.cols, y.cols) and same(q.rows, arr([0, 1, 2], I64))
    twice = lin.le(y, [(2.0, y)])
    assert same(twice.cols, arr([10, 10, 11, 11, 12, 12], I64)) and same(twice.coefs, arr([1, -2] * 3, F64))
    data_only = lin.eq(y, [3, pd.Series([1.0, 1.0, 1.0], index=[9, 8, 7])], 1.0)
    assert same(data_only.rhs, arr([5, 5, 5], F64)) and same(data_only.cols, y.cols)
    zero = lin.eq(y, [(arr([0, 1, 0], F64), v)])
    assert same(zero.coefs, arr([1, 0, 1, -1, 1, 0], F64))
    empty = make_vs([], 0, 0)
    assert len(lin.eq(empty, [make_vs([], 0, 0), 2.0]).rhs) == 0
    fr = engine.EqualitySeries.from_relation(y, [v], rhs=arr([1, 2, 3], F64), sign=1)
    assert type(fr) is engine.EqualitySeries and same(fr.rhs, arr([1, 2, 3], F64))


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda e, y: e.EqualitySeries.from_relation(None, [], rhs=0.0, sign=1.0), TypeError, "Argument 'y'"),
        (lambda e, y: e.EqualitySeries.from_relation(y, [], rhs=0.0, sign="x"), TypeError, None),
        (lambda e, y: e.EqualitySeries.from_relation(y, [], rhs=0.0), TypeError, "sign"),
        (lambda e, y: e.EqualitySeries.from_relation(y, [], 0.0, 1.0), TypeError, "positional"),
        (
            lambda e, y: e.EqualitySeries.from_relation(y, [(1.0, 2.0, 3.0)], rhs=0.0, sign=1.0),
            TypeError,
            None,
        ),
        (
            lambda e, y: e.EqualitySeries.from_relation(y, [pd.Series([1.0])], rhs=0.0, sign=1.0),
            AssertionError,
            "broadcast: expected length 3, got 1",
        ),
        (
            lambda e, y: e.EqualitySeries.from_relation(y, [make_vs([1, 2], 0, 1)], rhs=0.0, sign=1.0),
            ValueError,
            None,
        ),
        (
            lambda e, y: e.EqualitySeries.from_relation(y, [], rhs=np.zeros(2), sign=1.0),
            ValueError,
            "cols/rows/coefs must match",
        ),
        (
            lambda e, y: e.EqualitySeries.from_relation(y, [], rhs=np.zeros(3, np.float32), sign=1.0),
            ValueError,
            "array must be float64, got float32",
        ),
    ],
)
def test_relation_errors(engine, call, error, match):
    y = make_vs([10, 11, 12], 0, 10)
    with pytest.raises(error, match=match):
        call(engine, y)


# ---- gated rows -------------------------------------------------------------------


def test_gated_examples(engine, lin):
    y = make_vs([0], 0, 10)
    x = make_vs([1], 2, 5)
    delta = make_vs([2], 0, 1, integer=[True])
    r = lin.le_when(y, [x], delta, 1)
    assert same_batch(
        r,
        engine.InequalitySeries(
            arr([0, 1, 2], I64), arr([0, 0, 0], I64), arr([1, -1, 8], F64), arr([8], F64)
        ),
    )
    r = lin.ge_when(y, [x], delta, 0)
    assert same(r.coefs, arr([-1, 1, -5], F64)) and same(r.rhs, arr([0], F64))
    y3 = make_vs([0, 1, 2], 0, [4, 5, 6])
    d3 = make_vs([7, 8, 9], 0, 1, integer=[True] * 3)
    r = lin.le_when(y3, [], d3, 0)
    assert same(r.cols, arr([0, 1, 2, 7, 8, 9], I64)) and same(r.rows, arr([0, 1, 2, 0, 1, 2], I64))
    assert same(r.coefs, arr([1, 1, 1, -4, -5, -6], F64)) and same(r.rhs, np.zeros(3))
    data = arr([1, 2, 3], F64)
    r = lin.le_when(y3, [data], d3, 1)
    assert same(r.coefs[3:], arr([3, 3, 3], F64)) and same(r.rhs, arr([4, 5, 6], F64))
    # A relation that always holds keeps its row, with M <= 0.
    r = lin.le_when(make_vs([0], 0, 1), [make_vs([1], 5, 6)], delta, 1)
    assert same(r.coefs, arr([1, -1, -4], F64)) and same(r.rhs, arr([-4], F64))
    same_as_y = lin.le_when(y, [(2.0, y)], delta, 1)
    assert same(same_as_y.cols, arr([0, 0, 2], I64)) and same(same_as_y.coefs, arr([1, -2, 10], F64))


@pytest.mark.parametrize(
    "active, binding",
    [
        (1, True),
        (True, True),
        (1.0, True),
        (np.int64(1), True),
        (0, False),
        (False, False),
        (2, False),
        (-1, False),
    ],
)
def test_gated_active(lin, active, binding):
    y, x = make_vs([0], 0, 10), make_vs([1], 2, 5)
    delta = make_vs([2], 0, 1, integer=[True])
    r = lin.le_when(y, [x], delta, active)
    assert same(r.coefs, arr([1, -1, 8 if binding else -8], F64))
    assert same(r.rhs, arr([8 if binding else 0], F64))


def test_gated_errors(lin):
    y, x = make_vs([0, 1], 0, 10), make_vs([2, 3], 2, 5)
    with pytest.raises(ValueError, match="cols/rows/coefs must match"):
        lin.le_when(y, [x], make_vs([4], 0, 1), 1)
    with pytest.raises(ValueError, match="ambiguous"):
        lin.le_when(y, [x], make_vs([4, 5], 0, 1), np.array([1, 1]))


# ---- per-group sums ---------------------------------------------------------------


def test_sum_per_group_examples(engine, lin):
    v = make_vs([30, 31, 32], 0, 1)
    a = arr([0, 1, 0], I64)
    r = lin.sum_per_group([(v, a)], 1.0)
    assert same_batch(r, engine.EqualitySeries(arr([30, 31, 32], I64), a, np.ones(3), arr([1, 1], F64)))
    assert same(lin.sum_per_group([(-2.0, v, a)]).coefs, np.full(3, -2.0))
    assert same(lin.sum_per_group([(arr([1, 2, 3], F64), v, a)]).coefs, arr([1, 2, 3], F64))
    w = make_vs([40, 41], 0, 1)
    two = lin.sum_per_group([[v, a], engine.GroupTerm(3.0, w, arr([1, 0], I64))], arr([5, 6], F64))
    assert same(two.cols, arr([30, 31, 32, 40, 41], I64)) and same(two.rows, arr([0, 1, 0, 1, 0], I64))
    assert same(two.coefs, arr([1, 1, 1, 3, 3], F64)) and same(two.rhs, arr([5, 6], F64))
    with pytest.raises(TypeError):
        lin.sum_per_group([(1.0, v, a, a)])
    with pytest.raises(TypeError):
        lin.sum_per_group([1.0])
    with pytest.raises(ValueError):
        lin.sum_per_group([])
    with pytest.raises(ValueError, match="rhs length mismatches row count"):
        lin.sum_per_group([(v, arr([0, 2, 0], I64))])
    with pytest.raises(ValueError, match="row indices must be >= 0"):
        lin.sum_per_group([(v, arr([-1, 0, 0], I64))])
    with pytest.raises(ValueError, match="array must be int64, got int32"):
        lin.sum_per_group([(v, arr([0, 1, 0], np.int32))])
    with pytest.raises(ValueError, match="cols/rows/coefs must match"):
        lin.sum_per_group([(v, arr([0, 1], I64))])


def test_group_reductions(engine, lin):
    gv = engine.GroupedValues(arr([1, 3, 5], F64), arr([0, 0, 2], I64))
    assert same(gv.sum(), arr([4, 0, 5], F64))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert same(gv.mean(), arr([2, np.nan, 5], F64))
    assert same(gv.min(), arr([1, np.inf, 5], F64)) and same(gv.max(), arr([3, -np.inf, 5], F64))
    assert same(lin.group_count(arr([0, 2, 2], I64)), arr([1, 0, 2], I64))
    assert same(lin.group_count(arr([], I64)), arr([], I64))
    empty = engine.GroupedValues(arr([], F64), arr([], I64))
    assert same(empty.sum(), arr([], F64))
    with pytest.raises(ValueError):
        empty.min()
    nan = engine.GroupedValues(arr([1, np.nan, 2], F64), arr([0, 0, 1], I64))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy's own; the differential tests compare them
        assert same(nan.min(), arr([np.nan, 2], F64)) and same(nan.max(), arr([np.nan, 2], F64))
    with pytest.raises(TypeError):
        gv.sum(1)
    x = make_vs(np.arange(3), [0, 1, 2], [5, 6, 7])
    groups = engine.Groups(x, arr([0, 0, 2], I64), IDX3[[0, 2]])
    assert same(groups.size(), arr([2, 0, 1], I64))
    assert groups.lb is not groups.lb and groups.lb.values is x.lb
    assert same(groups.ub.max(), arr([6, -np.inf, 7], F64))
    with pytest.raises(TypeError):
        engine.Groups(None, arr([0], I64), IDX3).lb


def test_largest_int64_group_id_is_refused(python_subprocess):
    # numpy's bincount wraps the result length for this id and corrupts the
    # heap; the count and the sum refuse it as an id too large to count.
    code = INTERNALS + (
        "import gc, numpy as np\n"
        "top = 2**63 - 1\n"
        "ids = [np.array([0, top]), np.array([top, 0])[::-1], np.array([0, top], '>i8'), [0, top],\n"
        "       np.array([0, top], np.uint64), np.array([0, top], object)]\n"
        "for a in ids:\n"
        "    for call in (lambda: internals.group_count(a), lambda: internals.group_sum(np.ones(2), a)):\n"
        "        try:\n"
        "            call()\n"
        "        except ValueError as exc:\n"
        "            print(str(exc).startswith('array is too big'))\n"
        "gc.collect()\n"
        "print('done')\n"
    )
    out = python_subprocess(code)
    assert out.returncode == 0 and out.stdout.split() == ["True"] * 12 + ["done"], out.stdout + out.stderr


class _IdsFailingOnce:
    """Group ids whose first conversion to an array raises `error`."""

    def __init__(self, error):
        self.error = error

    def __array__(self, dtype=None, copy=None):
        if self.error:
            error, self.error = self.error, None
            raise error("ids")
        return np.array([0, 2, 2])


@pytest.mark.parametrize(
    "reduce",
    [lambda lin, ids: lin.group_count(ids), lambda lin, ids: lin.group_sum(np.ones(3), ids)],
    ids=["count", "sum"],
)
@pytest.mark.parametrize(
    "error, raised", [(ValueError, False), (KeyboardInterrupt, True), (MemoryError, True)]
)
def test_an_interrupt_while_ids_are_checked_reaches_the_caller(lin, reduce, error, raised):
    # The check for the largest id leaves ids it cannot read to bincount,
    # which reads them again; an interrupt is no such id.
    if raised:
        with pytest.raises(error):
            reduce(lin, _IdsFailingOnce(error))
    else:
        assert reduce(lin, _IdsFailingOnce(error)).tolist() == [1, 0, 2]


# ---- linear combination and function blocks ---------------------------------------


def test_linear_combination_examples(engine, lin):
    x = make_vs([0, 1], 0, 4)
    w = make_vs([2, 3], 1, 3, index=x.index)
    block = lin.linear_combination([x, (-2.0, w), 5.0], 100)
    out = block.output
    assert (
        same(out.cols, arr([100, 101], I64))
        and same(out.lb, arr([-1, -1], F64))
        and same(out.ub, arr([7, 7], F64))
    )
    assert same_batch(
        block.equalities,
        engine.EqualitySeries(
            arr([100, 0, 2, 101, 1, 3], I64),
            arr([0, 0, 0, 1, 1, 1], I64),
            arr([1, -1, 2, 1, -1, 2], F64),
            arr([5, 5], F64),
        ),
    )
    assert block.auxiliaries == () and block.inequalities is None
    copy = lin.linear_combination([x], 7)
    assert same(copy.output.lb, x.lb) and same(copy.output.cols, arr([7, 8], I64))
    mixed = lin.linear_combination([(arr([1, -1], F64), x)], 0)
    assert same(mixed.output.lb, arr([0, -4], F64)) and same(mixed.output.ub, arr([4, 0], F64))
    with pytest.raises(AssertionError, match="no variable factor"):
        lin.linear_combination([1.0, arr([1, 2], F64)], 0)
    shuffled = make_vs([5, 6], 0, 1, index=x.index[::-1])
    with pytest.raises(AssertionError, match="VariableSeries must share an index"):
        lin.linear_combination([x, shuffled], 0)
    empty = lin.linear_combination([make_vs([], 0, 0)], 3)
    assert len(empty.output.cols) == 0 and len(empty.equalities.rhs) == 0
    with pytest.raises(ValueError, match="lb and ub must be finite"):
        lin.linear_combination([x, np.array([np.nan, 1.0])], 0)


def test_linear_combination_without_assertions(python_subprocess):
    code = INTERNALS + (
        "try:\n    internals.linear_combination([1.0], 0)\nexcept IndexError as e:\n    print('IndexError', e)"
    )
    out = python_subprocess(code, "-O")
    assert out.stdout.strip() == "IndexError list index out of range", out.stderr


def test_function_block(engine):
    out = make_vs(range(10, 14), 0, 1)
    assert engine.FunctionBlock(out).next_available_col == 14
    a1, a2 = make_vs(range(14, 18), 0, 1), make_vs(range(18, 22), 0, 1)
    assert engine.FunctionBlock(out, (a1, a2)).next_available_col == 22
    assert engine.FunctionBlock(out, (a2, a1)).next_available_col == 22
    assert engine.FunctionBlock(make_vs([5, 9], 0, 1)).next_available_col == 10
    assert engine.FunctionBlock(make_vs([], 0, 0), (make_vs([], 0, 0),)).next_available_col == 0
    x, p, y, q, r = (make_vs([k], 0, 1) for k in range(5))
    e1 = engine.EqualitySeries(arr([0], I64), arr([0], I64), arr([1], F64), arr([0], F64))
    i2 = engine.InequalitySeries(arr([2], I64), arr([0], I64), arr([1], F64), arr([1], F64))
    a = engine.FunctionBlock(x, (p,), e1)
    b = engine.FunctionBlock(y, (q, r), None, i2)
    c = a.then(b)
    assert (
        c.output is y and c.auxiliaries == (x, p, q, r)
        if False
        else [s is t for s, t in zip(c.auxiliaries, (x, p, q, r))] == [True] * 4
    )
    assert same_batch(c.equalities, e1) and c.equalities is not e1 and same_batch(c.inequalities, i2)
    assert engine.FunctionBlock(x).then(engine.FunctionBlock(y)).equalities is None
    assert c.next_available_col == max(a.next_available_col, b.next_available_col)
    with pytest.raises(
        TypeError,
        match=r"Argument 'next_block' has incorrect type \(expected "
        r"zedozevaza.bindings._engine.FunctionBlock, got NoneType\)",
    ):
        a.then(None)
    with pytest.raises(TypeError):
        engine.FunctionBlock(x, (), i2)
    with pytest.raises(TypeError):
        engine.FunctionBlock(x, None).then(b)
    doc = type(a).next_available_col.__doc__
    assert doc == (
        "Lowest solver column not occupied by this block's output or\n"
        "        auxiliaries \u2014 i.e. where the next chained block should allocate."
    )


# ---- top-N slots ----------------------------------------------------------------


def slot_example(engine, condition):
    p0, p1 = pd.Timestamp("2024-01-01"), pd.Timestamp("2024-01-02")
    index = pd.to_datetime(["2024-01-01 00:00", "2024-01-01 01:00", "2024-01-01 02:00", "2024-01-02 00:00"])
    x = make_vs([0, 1, 2, 3], [0, 1, 2, 3], [5, 6, 7, 8], index)
    groups = engine.Groups(x, arr([0, 0, 0, 1], I64), pd.DatetimeIndex([p0, p1]))
    slots = engine.Slots.for_groups(groups, condition, 100)
    z = engine.VariableSeries.continuous(200, np.zeros(4), np.full(4, 50.0), index)
    delta = engine.VariableSeries.binary(300, index)
    return groups, slots, z, delta, (p0, p1)


def test_slots_example_highest(engine):
    groups, slots, z, delta, (p0, p1) = slot_example(engine, engine.HighestCondition(n=2, resolution="daily"))
    assert same(slots.n_per_group, arr([2, 1], I64)) and same(slots.slot_to_group, arr([0, 0, 1], I64))
    assert same(slots.w.cols, arr([100, 101, 102], I64)) and list(slots.w.index) == [p0, p0, p1]
    assert same(slots.w.lb, arr([0, 0, 3], F64)) and same(slots.w.ub, arr([7, 7, 8], F64))
    assert same(slots.thresholds.cols, arr([100, 102], I64)) and slots.is_highest is True
    eqs, ineqs = slots.linear_base_constraints(groups, z)
    # one ordering row, then four excess rows
    assert same(ineqs.rhs, np.zeros(5)) and same(ineqs.cols[:2], arr([100, 101], I64))
    assert same(ineqs.coefs[:2], arr([1, -1], F64)) and same(ineqs.rows[:2], arr([0, 0], I64))
    assert same(ineqs.cols[2:5], arr([200, 0, 100], I64)) and same(ineqs.coefs[2:5], arr([-1, 1, -1], F64))
    assert same_batch(
        eqs,
        engine.EqualitySeries(
            arr([100, 101, 102, 100, 102, 200, 201, 202, 203], I64),
            arr([0, 0, 1, 0, 1, 0, 0, 0, 1], I64),
            arr([1, 1, 1, -2, -1, -1, -1, -1, -1], F64),
            np.zeros(2),
        ),
    )
    count, brackets = slots.milp_brackets(groups, z, delta)
    assert same(count.rhs, arr([2, 1], F64)) and same(count.cols, arr([300, 301, 302, 303], I64))
    assert len(brackets.rhs) == 16
    # is_slot (ge_when, active 1): -x + t + M*delta <= M with M = ub(t) - lb(x)
    # relation entries row by row first, then the four gate entries as one block
    assert same(brackets.cols[:2], arr([0, 100], I64)) and same(brackets.coefs[:2], arr([-1, 1], F64))
    assert same(brackets.cols[8:12], arr([300, 301, 302, 303], I64)) and brackets.coefs[8] == 7.0
    # gate coefficients per batch: +M where active is 1, -M where it is 0 (M from the bounds)
    gates = np.concatenate(
        [brackets.coefs[8:12], brackets.coefs[20:24], brackets.coefs[36:40], brackets.coefs[44:48]]
    )
    assert same(gates, arr([7, 6, 5, 5, -5, -6, -7, -5, 57, 56, 55, 55, -50, -50, -50, -50], F64))
    assert same(brackets.rhs, arr([7, 6, 5, 5, 0, 0, 0, 0, 57, 56, 55, 55, 0, 0, 0, 0], F64))
    assert same(brackets.rows[:12], arr([0, 0, 1, 1, 2, 2, 3, 3, 0, 1, 2, 3], I64))
    assert same(brackets.rows[12:24], arr([4, 4, 5, 5, 6, 6, 7, 7, 4, 5, 6, 7], I64))
    # opposite_ineq: z_i - x_i + t then its gate; z_zero_if_not_slot: z_i alone then its gate
    assert same(brackets.cols[24:27], arr([200, 0, 100], I64)) and same(
        brackets.coefs[24:27], arr([1, -1, 1], F64)
    )
    assert same(brackets.cols[40:48], arr([200, 201, 202, 203, 300, 301, 302, 303], I64))


def test_slots_example_lowest_and_n1(engine):
    groups, slots, z, delta, _ = slot_example(engine, engine.LowestCondition(n=2, resolution="daily"))
    assert slots.is_highest is False
    eqs, ineqs = slots.linear_base_constraints(groups, z)
    assert same(ineqs.coefs[:2], arr([-1, 1], F64))  # w_k >= w_k+1
    assert same(ineqs.cols[2:5], arr([200, 100, 0], I64)) and same(ineqs.coefs[2:5], arr([-1, 1, -1], F64))
    assert same(eqs.coefs[-4:], np.ones(4))
    groups, slots, z, _, _ = slot_example(engine, engine.HighestCondition(n=1, resolution="daily"))
    eqs, ineqs = slots.linear_base_constraints(groups, z)
    assert len(ineqs.rhs) == 4 and same(eqs.coefs, arr([1, 1, -1, -1, -1, -1, -1, -1], F64))
    groups, slots, _, _, _ = slot_example(engine, engine.HighestCondition(n=9, resolution="daily"))
    assert same(slots.n_per_group, arr([3, 1], I64))


def test_slots_arguments(engine):
    groups, _, z, _, _ = slot_example(engine, engine.HighestCondition(n=2, resolution="daily"))
    cond = engine.HighestCondition(n=2, resolution="daily")
    assert same(engine.Slots.for_groups(groups, cond, 7.9).w.cols, arr([7, 8, 9], I64))
    with pytest.raises(TypeError, match=r"Argument 'start_col' has incorrect type \(expected int, got str\)"):
        engine.Slots.for_groups(groups, cond, "7")
    with pytest.raises(
        TypeError,
        match=r"Argument 'input_groups' has incorrect type \(expected "
        r"zedozevaza.bindings._engine.Groups, got NoneType\)",
    ):
        engine.Slots.for_groups(None, cond, 0)
    with pytest.raises(AttributeError):
        engine.Slots.for_groups(groups, object(), 0)
    slots = engine.Slots.for_groups(groups, cond, 0)
    with pytest.raises(TypeError, match="Argument 'z'"):
        slots.linear_base_constraints(groups, None)
    with pytest.raises(ValueError):
        slots.linear_base_constraints(groups, make_vs([1, 2], 0, 1))
    with pytest.raises(ValueError, match="cols/rows/coefs must match"):
        slots.milp_brackets(groups, z, make_vs([1, 2], 0, 1))

    class Sub(engine.Slots):
        pass

    assert type(Sub.for_groups(groups, cond, 0)) is Sub
    assert engine.Slots(slots.w, 1, 1, slots.thresholds, 1).is_highest is True


def test_relation_runs_a_replaced_post_init(engine, lin):
    y = make_vs([10, 11, 12], 0, 10)
    calls = []

    class Checked(engine.EqualitySeries):
        def __post_init__(self):
            calls.append(type(self))

    Checked.from_relation(y, [], rhs=0.0, sign=1.0)
    assert calls == [Checked]
    engine.InequalitySeries.__post_init__ = lambda self: calls.append("patched")
    try:
        lin.le(y, [])
        lin.le_when(y, [], make_vs([1, 2, 3], 0, 1), 1)
    finally:
        del engine.InequalitySeries.__post_init__
    assert calls == [Checked, "patched", "patched"]
    lin.le(y, [])
    assert len(calls) == 3


def test_slots_without_column_blocks(engine):
    groups, slots, z, delta, _ = slot_example(engine, engine.HighestCondition(n=2, resolution="daily"))
    hollow = engine.Slots(None, slots.n_per_group, slots.slot_to_group, None, True)
    with pytest.raises(TypeError, match="Slots.w and Slots.thresholds must be VariableSeries"):
        hollow.linear_base_constraints(groups, z)
    no_columns = engine.Groups(None, groups.allocation, groups.index)
    with pytest.raises(TypeError, match="Groups.variables is NoneType, not a VariableSeries"):
        engine.Slots.for_groups(no_columns, engine.HighestCondition(n=2, resolution="daily"), 0)
    with pytest.raises(TypeError, match="Groups.variables is NoneType"):
        slots.milp_brackets(no_columns, z, delta)

"""HighsAdapter against a recording fake model: every call, its positional
arguments and their dtypes."""

import decimal
import fractions

import highspy
import numpy as np
import pandas as pd
import pytest
import scipy.sparse
from solvers_helpers import RecordingHighs, block, empty_vs, eqs, index, ineqs, same, vs


def adapter(engine, **kwargs):
    model = RecordingHighs(**kwargs)
    return engine.HighsAdapter(model), model


def check_add_cols(call, lb, ub):
    n = len(lb)
    assert call.name == "addCols" and len(call.args) == 8 and call.kwargs == {}
    num, cost, lower, upper, nnz, starts, indices, values = call.args
    assert type(num) is int and num == n
    assert (
        same(cost, np.zeros(n))
        and same(lower, np.asarray(lb, np.float64))
        and same(upper, np.asarray(ub, np.float64))
    )
    assert type(nnz) is int and nnz == 0
    assert (
        same(starts, np.zeros(0, np.int32))
        and same(indices, np.zeros(0, np.int32))
        and same(values, np.zeros(0))
    )


def check_add_rows(call, lower, upper, starts, indices, values):
    assert call.name == "addRows" and len(call.args) == 7 and call.kwargs == {}
    num, lo, up, nnz, st, ix, vals = call.args
    assert type(num) is int and num == len(upper)
    assert same(lo, np.asarray(lower, np.float64)) and same(up, np.asarray(upper, np.float64))
    assert type(nnz) is int and nnz == len(values)
    assert same(st, np.asarray(starts, np.int32)) and same(ix, np.asarray(indices, np.int32))
    assert same(vals, np.asarray(values, np.float64))


def test_full_call_sequence(engine):
    # Columns 2..6 after the caller's two; a binary auxiliary; equalities in
    # both blocks, inequalities in one.
    y = vs([2, 3], [0, -1], [5, 6])
    d = engine.VariableSeries.binary(4, index(2))
    z = vs([5, 6], 0, 9)
    b1 = block(
        y,
        d,
        equalities=eqs([(0, 2, 1.0), (0, 0, -2.0), (1, 3, 1.0), (1, 1, -2.0)], [0.5, 1.5]),
        inequalities=ineqs([(0, 2, 1.0), (0, 4, 4.0), (1, 3, 1.0), (1, 5, 4.0)], [4.0, 4.0]),
    )
    b2 = block(z, equalities=eqs([(0, 5, 1.0), (0, 2, -1.0), (0, 3, -1.0)], [0.0]))
    a, model = adapter(engine, num_col=2)
    assert a.add_blocks([b1, b2]) is None
    assert model.names() == [
        "addCols",
        "changeColsIntegrality",
        "getNumCol",
        "addRows",
        "getNumCol",
        "addRows",
    ]
    check_add_cols(model.calls[0], [0, -1, 0, 0, 0, 0], [5, 6, 1, 1, 9, 9])
    k, cols, kinds = model.calls[1].args
    assert type(k) is int and k == 2 and same(cols, np.array([4, 5], np.int32))
    assert same(kinds, np.full(2, int(highspy.HighsVarType.kInteger), np.uint8))
    # Equalities of both blocks in one batch (block order, rows renumbered),
    # each row's entries by column; the matrix spans the model's 7 columns.
    check_add_rows(
        model.calls[3],
        [0.5, 1.5, 0.0],
        [0.5, 1.5, 0.0],
        [0, 2, 4],
        [0, 2, 1, 3, 2, 3, 5],
        [-2.0, 1.0, -2.0, 1.0, -1.0, -1.0, 1.0],
    )
    check_add_rows(model.calls[5], [-np.inf, -np.inf], [4.0, 4.0], [0, 2], [2, 4, 3, 5], [1.0, 4.0, 1.0, 4.0])


@pytest.mark.parametrize(
    "blocks, names",
    [
        ([], []),
        # Series without columns but rows: no addCols, rows as wide as the model.
        ([block(empty_vs(), equalities=eqs([(0, 1, 1.0)], [2.0]))], ["getNumCol", "addRows"]),
        (
            [block(vs([0], 0, 1), inequalities=ineqs([(0, 0, 1.0)], [1.0]))],
            ["addCols", "getNumCol", "addRows"],
        ),
        ([block(vs([0], 0, 1))], ["addCols"]),
        ([block(vs([0], 0, 1, integer=True))], ["addCols", "changeColsIntegrality"]),
    ],
)
def test_calls_made_only_when_needed(engine, blocks, names):
    a, model = adapter(engine, num_col=3)
    a.add_blocks(blocks)
    assert model.names() == names


def test_columns_follow_column_order_not_list_order(engine):
    late = vs([3, 4], [1, 2], [3, 4])
    early = vs([0, 1, 2], [-3, -2, -1], [0, 0, 0], integer=[False, True, False])
    a, model = adapter(engine)
    a.add_blocks([block(late), block(early)])
    check_add_cols(model.calls[0], [-3, -2, -1, 1, 2], [0, 0, 0, 3, 4])
    assert same(model.calls[1].args[1], np.array([1], np.int32))


def test_equal_first_columns_keep_list_order(engine):
    # A stable sort: series with the same first column stay in block order.
    a, model = adapter(engine)
    a.add_blocks([block(vs([0], 1, 1), vs([0], 2, 2)), block(vs([0], 3, 3))])
    check_add_cols(model.calls[0], [1, 2, 3], [1, 2, 3])


def test_binary_series_become_integer_columns(engine):
    a, model = adapter(engine, num_col=1)
    a.add_blocks([block(engine.VariableSeries.binary(1, index(3)))])
    check_add_cols(model.calls[0], [0, 0, 0], [1, 1, 1])
    assert same(model.calls[1].args[1], np.array([1, 2, 3], np.int32))


def test_duplicate_entries_are_summed_and_empty_rows_kept(engine):
    # Row 1 has no entries; two entries at (0, 1) add up.
    batch = eqs([(0, 1, 2.0), (0, 0, 1.0), (0, 1, 0.5), (2, 0, 3.0)], [1.0, 2.0, 3.0])
    a, model = adapter(engine, num_col=2)
    a.add_blocks([block(empty_vs(), equalities=batch)])
    check_add_rows(model.calls[1], [1, 2, 3], [1, 2, 3], [0, 2, 2], [0, 1, 0], [1.0, 2.5, 3.0])


class Unchecked(type(eqs([(0, 0, 1.0)], [0.0]))):
    """A batch class without the constructor's checks: rows without entries."""

    def __post_init__(self):
        pass


def test_rows_without_any_entry(engine):
    batch = Unchecked(
        cols=np.zeros(0, np.int64), rows=np.zeros(0, np.int64), coefs=np.zeros(0), rhs=np.array([1.0, 2.0])
    )
    a, model = adapter(engine, num_col=4)
    a._add_rows(batch, is_equality=False)
    check_add_rows(model.calls[1], [-np.inf, -np.inf], [1.0, 2.0], [0, 0], [], [])


@pytest.mark.parametrize("flag, lower", [(1, [3.0]), (0, [-np.inf]), ("yes", [3.0]), ([], [-np.inf])])
def test_is_equality_is_taken_by_truth_value(engine, flag, lower):
    a, model = adapter(engine, num_col=1)
    a._add_rows(eqs([(0, 0, 1.0)], [3.0]), is_equality=flag)
    check_add_rows(model.calls[1], lower, [3.0], [0], [0], [1.0])


def test_lower_row_bound_reads_highs_infinity_at_call_time(engine, monkeypatch):
    monkeypatch.setattr(highspy, "kHighsInf", 1e30)
    a, model = adapter(engine, num_col=1)
    a._add_rows(ineqs([(0, 0, 1.0)], [3.0]), is_equality=False)
    check_add_rows(model.calls[1], [-1e30], [3.0], [0], [0], [1.0])


def test_patched_coo_array_is_the_one_called(engine, monkeypatch):
    # A caller's replacement of scipy's class is used, with the same arrays
    # as scipy's own class gives.
    made = []

    class Recording(scipy.sparse.coo_array):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(*args, **kwargs)

    batch = eqs([(1, 2, 1.0), (0, 3, -1.0), (1, 0, 2.0), (1, 2, 0.25)], [1.0, 2.0])
    a, plain = adapter(engine, num_col=4)
    a._add_rows(batch, is_equality=True)
    monkeypatch.setattr(scipy.sparse, "coo_array", Recording)
    b, patched = adapter(engine, num_col=4)
    b._add_rows(batch, is_equality=True)
    assert len(made) == 1
    ((data, (rows, cols)),), kw = made[0]
    assert data is batch.coefs and rows is batch.rows and cols is batch.cols and kw == {"shape": (2, 4)}
    for x, y in zip(plain.calls[1].args, patched.calls[1].args):
        assert same(x, y) if isinstance(x, np.ndarray) else x == y


@pytest.mark.parametrize("call_name", ["addCols", "changeColsIntegrality", "addRows"])
def test_error_status_raises(engine, call_name):
    # HiGHS reports a refused batch in its status; it must not pass silently.
    a, model = adapter(engine, status={call_name: highspy.HighsStatus.kError})
    blk = block(vs([0], 0, 1, integer=True), equalities=eqs([(0, 0, 1.0)], [1.0]))
    with pytest.raises(RuntimeError, match=rf"^Highs\.{call_name} returned HighsStatus\.kError$"):
        a.add_blocks([blk])
    assert model.names()[-1] == call_name


def test_warning_status_is_no_error(engine):
    a, model = adapter(engine, status={n: highspy.HighsStatus.kWarning for n in ("addCols", "addRows")})
    a.add_blocks([block(vs([0], 0, 1), equalities=eqs([(0, 0, 1.0)], [1.0]))])
    assert model.names() == ["addCols", "getNumCol", "addRows"]


# ---- to_series / to_variables / get_next_available_col -------------------------


def test_to_series_orders_by_timestamp_and_reads_bounds_once(engine):
    stamps = index(4)
    a, model = adapter(engine, bounds={7: (0.0, 7.5), 5: (-1.0, 5.0), 1: (2.0, 2.0), 3: (-3.0, 3.0)})
    # Handles and integer column numbers (ints, numpy ints).
    variables = {
        stamps[2]: highspy.highs.highs_var(7, model),
        stamps[0]: 5,
        stamps[3]: np.int64(1),
        stamps[1]: highspy.highs.highs_var(np.int64(3), model),  # int() of its index
    }
    s = a.to_series(variables)
    assert model.names() == ["getCols"]
    count, cols = model.calls[0].args
    assert type(count) is int and count == 4 and same(cols, np.array([1, 3, 5, 7], np.int32))
    assert same(s.cols, np.array([5, 3, 7, 1])) and same(s.lb, np.array([-1.0, -3.0, 0.0, 2.0]))
    assert same(s.ub, np.array([5.0, 3.0, 7.5, 2.0])) and same(s.is_integer, np.zeros(4, bool))
    assert s.index.equals(stamps) and s.index.dtype == stamps.dtype


def test_to_series_of_nothing(engine):
    a, model = adapter(engine)
    s = a.to_series({})
    count, cols = model.calls[0].args
    assert count == 0 and same(cols, np.zeros(0, np.int32))
    assert len(s.cols) == 0 and s.cols.dtype == np.int64 and isinstance(s.index, pd.DatetimeIndex)


@pytest.mark.parametrize(
    "bounds, status, message",
    [
        ({0: (0.0, np.inf)}, None, "input variables need finite bounds"),
        ({0: (-np.inf, 1.0)}, None, "input variables need finite bounds"),
        ({0: (np.nan, 1.0)}, None, "input variables need finite bounds"),
        ({0: (2.0, 1.0)}, None, "lb must be <= ub element-wise"),
        ({0: (0.0, 1.0)}, highspy.HighsStatus.kError, "failed to read column bounds"),
        ({0: (0.0, 1.0)}, highspy.HighsStatus.kWarning, "failed to read column bounds"),
    ],
)
def test_to_series_refuses(engine, bounds, status, message):
    a, _ = adapter(engine, bounds=bounds, get_cols_status=status)
    with pytest.raises(ValueError, match=f"^{message}$"):
        a.to_series({index(1)[0]: 0})


def test_to_series_asks_for_a_column_read_at_several_timestamps_once(engine):
    stamps = index(5)
    a, model = adapter(engine, bounds={1: (-1.0, 1.0), 2: (0.0, 2.0), 3: (-3.0, 3.0)})
    x3 = highspy.highs.highs_var(3, model)
    s = a.to_series({stamps[0]: x3, stamps[1]: 1, stamps[2]: x3, stamps[3]: 2, stamps[4]: np.int64(1)})
    count, cols = model.calls[0].args
    assert count == 3 and same(cols, np.array([1, 2, 3], np.int32))
    assert same(s.cols, np.array([3, 1, 3, 2, 1])) and same(s.lb, np.array([-3.0, -1.0, -3.0, 0.0, -1.0]))
    assert same(s.ub, np.array([3.0, 1.0, 3.0, 2.0, 1.0])) and s.index.equals(stamps)


def test_to_series_fails_before_reading_the_model(engine):
    a, model = adapter(engine)
    with pytest.raises(TypeError, match="Cannot compare tz-naive and tz-aware"):
        a.to_series({pd.Timestamp("2024-01-01"): 0, pd.Timestamp("2024-01-01", tz="UTC"): 1})
    assert model.calls == []


class Handle(highspy.highs.highs_var):
    """A caller's own kind of handle: int() as highspy's."""


@pytest.mark.parametrize(
    "value, got",
    [
        (lambda m: [highspy.highs.highs_var(0, m)], "list"),
        (lambda m: (0,), "tuple"),
        (lambda m: 2 * highspy.highs.highs_var(0, m), "highs_linear_expression"),
        (lambda m: highspy.highs.highs_var(0, m) + highspy.highs.highs_var(1, m), "highs_linear_expression"),
        (lambda m: object(), "object"),
        (lambda m: None, "NoneType"),
        # int() would convert these into column numbers: 1.5 into column 1.
        (lambda m: 1.5, "float"),
        (lambda m: np.float32(0.0), "float32"),
        (lambda m: "0", "str"),
        (lambda m: b"0", "bytes"),
        # Nor these, though int() takes each: a column number is an integer, never a bool.
        (lambda m: True, "bool"),
        (lambda m: np.True_, "bool"),
        (lambda m: fractions.Fraction(3, 2), "Fraction"),
        (lambda m: decimal.Decimal("1.5"), "Decimal"),
        (lambda m: np.array(1), "ndarray"),
    ],
    ids=[
        "list",
        "tuple",
        "scaled",
        "sum",
        "object",
        "none",
        "float",
        "numpy-float",
        "str",
        "bytes",
        "true",
        "numpy-true",
        "fraction",
        "decimal",
        "zero-d-array",
    ],
)
def test_to_series_refuses_what_is_no_variable(engine, value, got):
    a, model = adapter(engine, bounds={0: (0.0, 1.0)})
    stamps = index(2)
    with pytest.raises(TypeError) as info:
        a.to_series({stamps[0]: 0, stamps[1]: value(model)})
    assert str(info.value) == (
        f"the value at {stamps[1]} is no variable (got {got}): each timestamp maps to one "
        "highspy.highs.highs_var, a column of the model"
    )
    assert model.calls == []


@pytest.mark.parametrize(
    "number", [1, np.int64(1), np.int32(1), np.uint8(1)], ids=["int", "int64", "int32", "uint8"]
)
def test_to_series_takes_integer_column_numbers(engine, number):
    a, model = adapter(engine, bounds={0: (0.0, 1.0), 1: (0.0, 2.0)})
    stamps = index(2)
    series = a.to_series({stamps[0]: 0, stamps[1]: number})
    assert series.cols.tolist() == [0, 1] and series.ub.tolist() == [1.0, 2.0]


def test_to_series_refuses_the_handles_of_another_model(engine):
    a, model = adapter(engine, bounds={0: (0.0, 1.0), 1: (0.0, 1.0)})
    other = RecordingHighs(bounds={0: (0.0, 1.0), 1: (0.0, 1.0)})
    stamps = index(3)
    for handle in (highspy.highs.highs_var, Handle):
        variables = {stamps[0]: handle(0, model), stamps[1]: 1, stamps[2]: handle(1, other)}
        with pytest.raises(ValueError) as info:
            a.to_series(variables)
        assert str(info.value) == (
            f"the variable at {stamps[2]} belongs to another highspy.Highs than the one given as model"
        )
    assert model.calls == [] and other.calls == []
    # The caller's own kind of handle, of this model, is its int(); a handle
    # that does not say its model is read by its number.
    unsaid = highspy.highs.highs_var.__new__(highspy.highs.highs_var)
    unsaid.index = 0
    assert a.to_series({stamps[0]: Handle(1, model), stamps[1]: unsaid}).cols.tolist() == [1, 0]


def test_to_series_takes_the_interpreters_unpacking(engine):
    class Short(RecordingHighs):
        def getCols(self, *args):
            return super().getCols(*args)[:5]

    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 6, got 5\)$"):
        engine.HighsAdapter(Short(bounds={0: (0, 1)})).to_series({index(1)[0]: 0})

    class AsList(RecordingHighs):
        def getCols(self, *args):
            return list(super().getCols(*args))

    s = engine.HighsAdapter(AsList(bounds={0: (0, 1)})).to_series({index(1)[0]: 0})
    assert same(s.ub, np.array([1.0]))

    class Long(RecordingHighs):
        def getCols(self, *args):
            return (*super().getCols(*args), None)

    with pytest.raises(ValueError) as native:
        engine.HighsAdapter(Long(bounds={0: (0, 1)})).to_series({index(1)[0]: 0})
    with pytest.raises(ValueError) as interpreter:
        _status, _, _, _lower, _upper, _ = (0, 1, 2, 3, 4, 5, 6)
    assert str(native.value) == str(interpreter.value)


def test_to_variables_makes_handles_for_the_adapters_model(engine, monkeypatch):
    made = []

    class Handle:
        def __init__(self, col, model):
            made.append((col, model))

    monkeypatch.setattr(highspy.highs, "highs_var", Handle)
    a, model = adapter(engine)
    out = a.to_variables(vs([4, 9, 2], 0, 1))
    assert made == [(4, model), (9, model), (2, model)] and all(type(c) is int for c, _ in made)
    assert list(out) == list(index(3).to_pydatetime()) and all(isinstance(v, Handle) for v in out.values())
    assert model.calls == []


def test_to_variables_of_nothing_and_of_missing_columns(engine):
    a, model = adapter(engine)
    assert a.to_variables(empty_vs()) == {}
    out = a.to_variables(vs([100], 0, 1))
    assert [int(v) for v in out.values()] == [100] and model.calls == []


@pytest.mark.parametrize(
    "value, expected",
    [(0, 0), (7, 7), (True, True), (np.int64(5), 5), (3.9, 3), (None, None)],
)
def test_next_available_col_result(engine, value, expected):
    a, model = adapter(engine, num_col=value)
    got = a.get_next_available_col()
    assert got == expected and type(got) is type(expected)
    assert model.names() == ["getNumCol"]


def test_next_available_col_refuses_other_results(engine):
    a, _ = adapter(engine, num_col="3")
    with pytest.raises(TypeError, match="^Expected int, got str$"):
        a.get_next_available_col()


# ---- arguments -----------------------------------------------------------------------


class MyList(list):
    pass


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda a: a.add_blocks(()),
            TypeError,
            r"^Argument 'blocks' has incorrect type \(expected list, got tuple\)$",
        ),
        (lambda a: a.add_blocks(None), TypeError, r"expected list, got NoneType"),
        (lambda a: a._add_variables({}), TypeError, r"^Argument 'blocks' .*expected list, got dict"),
        (lambda a: a._add_constraints("x"), TypeError, r"^Argument 'blocks' .*expected list, got str"),
        (
            lambda a: a.to_series([]),
            TypeError,
            r"^Argument 'variables' has incorrect type \(expected dict, got list\)$",
        ),
        (
            lambda a: a.to_variables({}),
            TypeError,
            r"^Argument 'series' has incorrect type \(expected zedozevaza.bindings._engine.VariableSeries, got dict\)$",
        ),
        (
            lambda a: a._add_rows(eqs([(0, 0, 1.0)], [0.0])),
            TypeError,
            r"^_add_rows\(\) needs keyword-only argument is_equality$",
        ),
        (
            lambda a: a._add_rows(None, is_equality=True),
            TypeError,
            r"^Argument 'constraints' has incorrect type \(expected zedozevaza.bindings._engine.ConstraintSeries, "
            r"got NoneType\)$",
        ),
        # The truth of is_equality is taken before constraints is tested.
        (lambda a: a._add_rows(None, is_equality=BadTruth()), ZeroDivisionError, "^no truth$"),
        (
            lambda a: a.add_blocks([], []),
            TypeError,
            r"add_blocks\(\) takes exactly 1 positional argument \(2 given\)",
        ),
        (lambda a: a.to_series(variables={}, extra=1), TypeError, "unexpected keyword argument 'extra'"),
    ],
)
def test_argument_errors(engine, call, error, message):
    a, model = adapter(engine)
    with pytest.raises(error, match=message):
        call(a)
    assert model.calls == []


def test_list_subclass_is_refused_with_a_note(engine):
    a, _ = adapter(engine)
    with pytest.raises(TypeError, match=r"expected list, got MyList") as caught:
        a.add_blocks(MyList())
    assert caught.value.__notes__ == ["Subclasses of built-in types are rejected: pass an exact list."]


def test_rows_refused_by_the_matrix_build_leave_the_columns(engine):
    # A column number beyond the model makes scipy refuse the batch: the
    # columns already added stay, addRows is not called.
    a, model = adapter(engine)
    with pytest.raises(ValueError, match="exceeds matrix dimension"):
        a.add_blocks([block(vs([0], 0, 1), equalities=eqs([(0, 5, 1.0)], [0.0]))])
    assert model.names() == ["addCols", "getNumCol"]
